#pragma once

#include <memory>

#include "ble/platform.h"

namespace quorvane::ble {

// The platform of the machine the program runs on. Defined once, by the backend the program
// links (BlueZ over D-Bus on Linux).
std::unique_ptr<Platform> CreatePlatform();

}  // namespace quorvane::ble
