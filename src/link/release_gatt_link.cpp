#include "link/release_gatt_link.h"

#include <exception>
#include <memory>

#include "console/status_title.h"

namespace quorvane::ble {

namespace {

// Close ends the object's link to the gadget; a gadget that is already gone may make it fail,
// which changes nothing for the release.
template <typename T>
void CloseQuietly(const std::shared_ptr<T>& object) {
  if (!object) return;
  try {
    object->Close();
  } catch (const std::exception&) {
  }
}

}  // namespace

void ReleaseGattLink(BridgeState& state, Console& console, GattLink& gattLink,
                     const std::stop_token& stop) {
  std::shared_ptr<const LinkSnapshot> published = WithdrawLink(state);
  gattLink.ValueChanged.Reset();
  gattLink.ConnectionStatusChanged.Reset();
  gattLink.NotifyCharacteristic.reset();
  // The published session is the attempt's own; either reference closes the same object.
  if (!gattLink.Session && published) gattLink.Session = published->GattSession;
  CloseQuietly(gattLink.Session);
  gattLink.Session.reset();
  published.reset();
  CloseQuietly(gattLink.Device);
  gattLink.Device.reset();
  UpdateStatusTitle(state, console, stop);
}

}  // namespace quorvane::ble
