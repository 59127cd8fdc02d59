#include "ble/release_gatt_link.h"

#include <exception>
#include <mutex>

#include "console/status_title.h"

namespace quorvane::ble {

namespace {

// Close ends the object's link to the gadget; a gadget that is already gone may make it fail,
// which changes nothing for the release.
template <typename T>
void CloseQuietly(T& object) {
  try {
    object.Close();
  } catch (const std::exception&) {
  }
}

}  // namespace

void ReleaseGattLink(BridgeState& state, Console& console,
                     std::shared_ptr<BluetoothLEDevice>& device,
                     std::shared_ptr<GattCharacteristic>& notify) {
  {
    // Held across both Close calls, so a WriteToGadget that starts meanwhile waits and then
    // finds the link down.
    std::lock_guard lock(state.GattLinkLock);
    state.LinkReady.exchange(false);
    state.ConnectedGadgetName.clear();
    state.WriteCharacteristic.reset();
    notify.reset();
    if (state.GattSession) {
      CloseQuietly(*state.GattSession);
      state.GattSession.reset();
    }
    if (device) {
      CloseQuietly(*device);
      device.reset();
    }
  }
  // UpdateStatusTitle takes GattLinkLock itself.
  UpdateStatusTitle(state, console);
}

}  // namespace quorvane::ble
