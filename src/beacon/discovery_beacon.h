#pragma once

#include "core/bridge_state.h"

namespace quorvane {

// Starts the detached DiscoveryBeacon thread: once a second, while the link is ready and no
// client is connected, the identity datagram goes to UDP port 55555 at 255.255.255.255 and
// 127.255.255.255.
void StartDiscoveryBeacon(BridgeState& state);

}  // namespace quorvane
