#pragma once

// D-Bus errors as they cross the platform seam: each error name becomes one stable result code,
// and the details carry what the other side said, so "[!] BLE Error: " lines read like
// "le-connection-abort-by-local (org.bluez.Error.Failed)".

#include <cstdint>
#include <string>
#include <string_view>

#include "ble/platform_error.h"

namespace sdbus {
class Error;
}

namespace quorvane::ble::bluez {

// The result code of a D-Bus error name: a fixed table for the names BlueZ and the bus use,
// a hash of the name (in a range of its own) for any other. Never 0.
int32_t CodeForDBusError(std::string_view name);

// "message (name)", or just the name when the message is empty.
std::string DescribeDBusError(std::string_view name, std::string_view message);

PlatformError ToPlatformError(const sdbus::Error& error);
[[noreturn]] void ThrowDBusError(const sdbus::Error& error);
// A failure the backend detects itself, with its own words.
[[noreturn]] void ThrowBackendError(int32_t code, const std::string& description);

// The bus reports a call that ran out of time as Timeout when the caller waited itself and as
// NoReply when the reply was awaited through the event loop: both are time-outs.
bool IsDBusTimeout(std::string_view name);

}  // namespace quorvane::ble::bluez
