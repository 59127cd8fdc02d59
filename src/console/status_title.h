#pragma once

#include <stop_token>
#include <string>

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane {

// "Quorvane BLE Bridge v<version> | BLE: <link> | TCP: <client>", read from the state under
// GattLinkLock and then ClientLock, one after the other.
std::string ComposeStatusTitle(BridgeState& state);

// Composes the title and shows it, unless stop (the bridge's stop) has been requested: the stop
// restores the title the terminal had, and an update on the way there would only flash "BLE:
// Scanning... | TCP: Waiting" first. Any thread, no lock held by the caller.
void UpdateStatusTitle(BridgeState& state, Console& console, const std::stop_token& stop);

}  // namespace quorvane
