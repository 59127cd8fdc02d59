#pragma once

#include <memory>
#include <string>

#include "ble/link_context.h"

namespace quorvane::ble {

// One connection attempt, on the link supervisor's thread: adapter and radio, a 3-second scan
// and the choice of a gadget, pairing when needed, then the GATT link, published as ready.
// device and notifyCharacteristic are the supervisor's half of GattLink: empty on entry, filled
// in place and never cleared here. Returns true only when the link is ready; false when the
// attempt ended in a way it has already reported (or silently where nothing qualified).
// PlatformError from unguarded steps leaves the call.
bool ConnectGadget(LinkContext& link, const std::string& nameFilter,
                   std::shared_ptr<BluetoothLEDevice>& device,
                   std::shared_ptr<GattCharacteristic>& notifyCharacteristic);

}  // namespace quorvane::ble
