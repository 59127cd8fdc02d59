#pragma once

#include <cstdint>

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane::ble {

// The largest value one write carries at this negotiated PDU size: the ATT MTU less its 3-byte
// header (20 at the minimum MTU 23, also for anything smaller), at most the 512 bytes an
// attribute value can hold.
int32_t ChunkSizeFor(uint16_t maxPduSize);

// Writes the bytes to the gadget in chunks of ChunkSizeFor the session's PDU size (20 without
// a session), each awaited before the next. Drops them silently while no link is
// ready; a failed write is reported on standard error and drops the rest of the call.
// Main thread only (the client service), so calls never overlap.
void WriteToGadget(BridgeState& state, Console& console, const uint8_t* bytes, int32_t length);

}  // namespace quorvane::ble
