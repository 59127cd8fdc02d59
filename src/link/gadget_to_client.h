#pragma once

#include <cstdint>
#include <span>

#include "link/link_context.h"

namespace quorvane::ble {

// Handles one notification of the gadget, on a platform callback thread: renews
// LastClientActivity, logs the bytes as "[BLE -> TCP]" traffic (as "[BLE -> DISCARDED]" while
// the client channel discards them after a client left) and hands them to the connected client
// (dropped when there is none). Never blocks on the client. moreFollow is the platform's:
// the next notification comes right after, and the client channel may send both in one go.
void OnGadgetNotification(LinkContext& link, std::span<const uint8_t> value,
                          bool moreFollow = false);

}  // namespace quorvane::ble
