// A platform without Bluetooth: no adapter, ever. Linked when no real backend is built.
#include "ble/platform_factory.h"

namespace quorvane::ble {

namespace {

class NoBluetoothPlatform final : public Platform {
 public:
  std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() override { return nullptr; }
  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    ThrowPlatformError(ErrorCodes::NotFound);
  }
  std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t) override {
    return nullptr;
  }
  std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(const std::string&) override {
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Platform> CreatePlatform() { return std::make_unique<NoBluetoothPlatform>(); }

}  // namespace quorvane::ble
