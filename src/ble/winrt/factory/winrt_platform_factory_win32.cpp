// The program's platform on Windows: the WinRT backend on the system's runtime.
#include "ble/platform_factory.h"
#include "ble/winrt/winrt_platform.h"

namespace quorvane::ble {

std::unique_ptr<Platform> CreatePlatform() {
  return winrt::CreateWinrtPlatform(winrt::SystemActivationFactories());
}

}  // namespace quorvane::ble
