/*
 * Runs the phases of one connection attempt in order, giving up at the first that fails, or on a
 * stop request seen before pairing or before opening the GATT link.
 */
#include "link/connect_gadget.h"

#include "console/status_title.h"
#include "link/open_gatt_link.h"
#include "link/pair_gadget.h"
#include "link/prepare_adapter.h"
#include "link/select_gadget.h"

namespace quorvane::ble {

bool ConnectGadget(LinkContext& link, GattLink& gattLink) {
  UpdateStatusTitle(link.State, link.UserConsole, link.Stop);
  if (!PrepareAdapter(link)) return false;

  std::string chosenName;
  std::shared_ptr<BluetoothLEAdvertisementWatcher> watcher;  // held until the attempt ends
  if (!SelectGadget(link, gattLink.Device, chosenName, watcher)) return false;
  if (link.Stop.stop_requested()) return false;
  // The dereference relies on SelectGadget having set Device whenever it returns true.
  if (!PairGadget(link, *gattLink.Device)) return false;
  if (link.Stop.stop_requested()) return false;
  return OpenGattLink(link, *gattLink.Device, chosenName, gattLink);
}

}  // namespace quorvane::ble
