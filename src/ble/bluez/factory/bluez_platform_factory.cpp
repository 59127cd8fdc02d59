// The program's platform on Linux: BlueZ over the system bus, with the default time limits.
#include "ble/bluez/bluez_platform.h"
#include "ble/platform_factory.h"

namespace quorvane::ble {

std::unique_ptr<Platform> CreatePlatform() {
  return bluez::CreateBluezPlatform({});
}

}  // namespace quorvane::ble
