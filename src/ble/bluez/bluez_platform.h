#pragma once

#include <memory>

#include "ble/bluez/bluez_bus.h"
#include "ble/platform.h"

namespace quorvane::ble::bluez {

// The BlueZ platform with its time limits; CreatePlatform() uses the defaults. The system bus is
// opened on first use and again after it failed.
std::unique_ptr<Platform> CreateBluezPlatform(BluezTimeouts timeouts);

}  // namespace quorvane::ble::bluez
