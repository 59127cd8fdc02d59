#pragma once

#include <cstdint>
#include <span>

#include "ble/link_context.h"

namespace quorvane::ble {

// Handles one notification of the gadget, on a platform callback thread: renews
// LastClientActivity, logs the bytes as "[BLE -> TCP]" traffic and hands them to the connected
// client (dropped when there is none). Never blocks on the client.
void OnGadgetNotification(LinkContext& link, std::span<const uint8_t> value);

}  // namespace quorvane::ble
