#pragma once

#include "console/console.h"
#include "core/bridge_state.h"

namespace quorvane {

// Starts the detached KeyboardWatcher thread: when standard input is a terminal, a press of V
// or v toggles the verbose dump, except while a prompt is reading. Puts the terminal into
// single-key mode and makes sure it is restored as found at every exit.
void StartKeyboardWatcher(BridgeState& state, Console& console);

}  // namespace quorvane
