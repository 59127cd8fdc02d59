#pragma once

#include <cstdint>

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane::ble {

// Writes the bytes to the gadget in chunks of at most ChunkSize (the ATT MTU less its 3-byte
// header, 20 by default), each awaited before the next. Drops them silently while no link is
// ready; a failed write is reported on standard error and drops the rest of the call.
// Main thread only (the client service), so calls never overlap.
void WriteToGadget(BridgeState& state, Console& console, const uint8_t* bytes, int32_t length);

}  // namespace quorvane::ble
