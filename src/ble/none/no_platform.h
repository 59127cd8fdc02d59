#pragma once

#include <memory>

#include "ble/platform.h"

namespace quorvane::ble {

// A platform whose every attempt fails with one ordinary error: the bridge runs without
// Bluetooth and says so at each attempt.
std::unique_ptr<Platform> CreateNoPlatform();

}  // namespace quorvane::ble
