#pragma once

#include <memory>

#include "ble/platform.h"

namespace quorvane::ble {

// The platform of the machine the program runs on. Defined once, by the backend the program
// links: BlueZ over D-Bus on Linux, WinRT on Windows, the simulated platform, or "none" (a build
// without Bluetooth, whose every attempt fails with one line).
std::unique_ptr<Platform> CreatePlatform();

}  // namespace quorvane::ble
