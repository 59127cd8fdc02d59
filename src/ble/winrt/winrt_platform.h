#pragma once

// Windows only: the WinRT backend of the platform seam, on the runtime that the activation source
// gives (the system's in the program, a fake one in tests). The platform joins the calling
// thread to the multithreaded apartment for its life: make and destroy it on the same thread.

#include <memory>

#include "ble/platform.h"
#include "ble/winrt/runtime/activation.h"

namespace quorvane::ble::winrt {

std::unique_ptr<Platform> CreateWinrtPlatform(ActivationFactorySource factories);

}  // namespace quorvane::ble::winrt
