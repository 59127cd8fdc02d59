#pragma once

#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"

namespace quorvane::ble {

// Starts the detached LinkSupervisor thread, which owns the Bluetooth side: while the link is
// down it releases what the last attempt left and makes a new connection attempt every
// RetryPause. Everything passed in must outlive the process's threads.
void StartLinkSupervisor(BridgeState& state, Console& console, Clock& clock, Platform& platform,
                         ClientChannel& client);

}  // namespace quorvane::ble
