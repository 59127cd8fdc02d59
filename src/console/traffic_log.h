#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane {

// Traffic tags passed by the callers.
inline constexpr std::string_view TagTcpToBle = "[TCP -> BLE]";
inline constexpr std::string_view TagKeepaliveToBle = "[KEEPALIVE -> BLE]";
inline constexpr std::string_view TagBleToTcp = "[BLE -> TCP]";

// Prints one timestamped hex line of relayed bytes when the verbose dump is on, for example
// "[14:03:07.045] [TCP -> BLE] (3 bytes): 3A 0D 7E \n". Any thread, no lock held by the caller;
// takes ConsoleLock for the line so lines never interleave.
void LogTraffic(BridgeState& state, Console& console, std::string_view tag, const uint8_t* data,
                size_t count);

}  // namespace quorvane
