#pragma once

#include <string>

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane {

// "Quorvane BLE Bridge v<version> | BLE: <link> | TCP: <client>", read from the state under
// GattLinkLock and then ClientLock, one after the other.
std::string ComposeStatusTitle(BridgeState& state);

// Composes the title and shows it. Any thread, no lock held by the caller.
void UpdateStatusTitle(BridgeState& state, Console& console);

}  // namespace quorvane
