#pragma once

#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"

namespace quorvane::ble {

// What the Bluetooth link code works with. Not owned: everything lives for the whole process
// (or the whole test).
struct LinkContext {
  BridgeState& State;
  Console& UserConsole;
  Clock& TimeSource;
  Platform& Ble;
  ClientChannel& Client;
};

}  // namespace quorvane::ble
