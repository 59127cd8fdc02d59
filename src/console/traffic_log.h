#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane {

// Traffic tags passed by the callers.
inline constexpr std::string_view TagTcpToBle = "[TCP -> BLE]";
inline constexpr std::string_view TagKeepaliveToBle = "[KEEPALIVE -> BLE]";
inline constexpr std::string_view TagBleToTcp = "[BLE -> TCP]";
// The gadget's bytes discarded after a client left, before the next one is served.
inline constexpr std::string_view TagBleDiscarded = "[BLE -> DISCARDED]";

// Prints one timestamped hex line of relayed bytes when the verbose dump is on, for example
// "[14:03:07.045] [TCP -> BLE] (3 bytes): 3A 0D 7E \n". Any thread, no lock held by the caller;
// takes ConsoleLock for the line so lines never interleave.
void LogTraffic(BridgeState& state, Console& console, std::string_view tag, const uint8_t* data,
                size_t count);

// The time of day on the local wall clock, as the traffic lines show it.
struct WallTime {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

// The local time of day at the given moment.
WallTime LocalWallTime(std::chrono::system_clock::time_point at);

// One traffic line, "\n" included.
std::string FormatTrafficLine(const WallTime& time, std::string_view tag, const uint8_t* data,
                              size_t count);

}  // namespace quorvane
