#pragma once

#include <memory>

#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane::ble {

// Throws away every object of the last link or attempt, on the link supervisor's thread:
// under GattLinkLock clears LinkReady and ConnectedGadgetName, drops the write characteristic
// and notify, closes and drops the session, then the device (a failing Close is ignored: the
// object is dropped all the same); then refreshes the title. device and notify are the
// supervisor's half of GattLink and are left empty.
void ReleaseGattLink(BridgeState& state, Console& console,
                     std::shared_ptr<BluetoothLEDevice>& device,
                     std::shared_ptr<GattCharacteristic>& notify);

}  // namespace quorvane::ble
