// The platform of a build without Bluetooth support (-DQUORVANE_BACKEND=none). There is no
// platform to fail, so this is no PlatformError (which the adapter check would pass over to scan
// anyway): the first call of every attempt throws an ordinary error, which the link supervisor
// reports in one line and retries after its pause. The rest of the bridge (TCP service, console,
// beacon) runs as usual.
#include "ble/none/no_platform.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "ble/platform.h"

namespace quorvane::ble {

namespace {

constexpr char NoPlatformText[] = "This build of the bridge has no Bluetooth platform.";

[[noreturn]] void ThrowNoPlatform() {
  throw std::runtime_error(NoPlatformText);
}

class NoPlatform final : public Platform {
 public:
  std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() override { ThrowNoPlatform(); }
  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    ThrowNoPlatform();
  }
  std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t) override {
    ThrowNoPlatform();
  }
  std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(const std::string&) override {
    ThrowNoPlatform();
  }
  void CancelPendingCalls() override {}  // nothing ever waits
};

}  // namespace

std::unique_ptr<Platform> CreateNoPlatform() {
  return std::make_unique<NoPlatform>();
}

}  // namespace quorvane::ble
