#pragma once

#include <stop_token>
#include <string>

#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"

namespace quorvane::ble {

// What the Bluetooth link code works with. Not owned: everything outlives the link supervisor
// and the handlers it registers.
struct LinkContext {
  BridgeState& State;
  Console& UserConsole;
  Clock& TimeSource;
  Platform& Ble;
  ClientChannel& Client;
  // The bridge's stop request: ends the scan window and the supervisor's pauses at once.
  std::stop_token Stop = {};
  // Supervisor thread: the cause of a missing adapter told last, so that it is told once.
  std::string NoAdapterCauseTold = {};
};

}  // namespace quorvane::ble
