#pragma once

#include <memory>

#include "ble/platform.h"

namespace quorvane::ble {

// The objects of one link or attempt, owned by the link supervisor's thread: what a connection
// attempt fills in and a release takes down. Once the link is ready, the session and the write
// characteristic are also published to the other threads (BridgeState's link snapshot).
struct GattLink {
  std::shared_ptr<BluetoothLEDevice> Device;
  std::shared_ptr<GattCharacteristic> NotifyCharacteristic;
  std::shared_ptr<GattSession> Session;
  EventRegistration ValueChanged;             // OnGadgetNotification on NotifyCharacteristic
  EventRegistration ConnectionStatusChanged;  // OnConnectionStatusChanged on Device

  bool Empty() const { return !Device && !NotifyCharacteristic && !Session; }
};

}  // namespace quorvane::ble
