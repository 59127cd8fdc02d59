#pragma once

#include <memory>
#include <string>

#include "ble/platform.h"

namespace quorvane::ble {

// A platform that hands every call to another one, for wrappers that add something around a
// platform (owning it, or threads that act on it) and change none of its calls. Not owned: the
// inner platform outlives every call made through this one.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

  std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() override {
    return inner_.GetDefaultAdapterAsync();
  }
  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    return inner_.CreateAdvertisementWatcher();
  }
  std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t address) override {
    return inner_.FromBluetoothAddressAsync(address);
  }
  std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(const std::string& deviceId) override {
    return inner_.GattSessionFromDeviceIdAsync(deviceId);
  }
  std::string NoAdapterCause() override { return inner_.NoAdapterCause(); }
  void CancelPendingCalls() override { inner_.CancelPendingCalls(); }

 private:
  Platform& inner_;
};

}  // namespace quorvane::ble
