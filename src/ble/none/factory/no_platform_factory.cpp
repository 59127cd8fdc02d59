// The program's platform in a build without Bluetooth support.
#include "ble/none/no_platform.h"
#include "ble/platform_factory.h"

namespace quorvane::ble {

std::unique_ptr<Platform> CreatePlatform() {
  return CreateNoPlatform();
}

}  // namespace quorvane::ble
