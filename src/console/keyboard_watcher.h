#pragma once

#include <stop_token>
#include <string_view>
#include <thread>

#include "console/console.h"
#include "console/key_decoder.h"
#include "core/bridge_state.h"
#include "core/clock.h"

namespace quorvane {

// Starts the KeyboardWatcher thread when standard input is a terminal (an empty thread
// otherwise): a press of V or v toggles the verbose dump, except while a prompt is reading. The
// thread sleeps until a key, a prompt's start or end, or the stop wakes it. Puts
// the terminal into single-key mode and makes sure it is restored as found at every exit. The
// thread ends when stop is requested; not owned: state, console and clock outlive it.
std::jthread StartKeyboardWatcher(BridgeState& state, Console& console, Clock& clock,
                                  std::stop_token stop);

// What the watcher does with the bytes of one poll: each plain V or v toggles the verbose dump
// and says so; escape sequences of arrow and function keys are skipped whole. KeyboardWatcher
// thread.
class KeyboardWatcher {
 public:
  KeyboardWatcher(BridgeState& state, Console& console) : state_(state), console_(console) {}

  // The bytes read by one poll; empty when nothing was typed since the last one.
  void OnPoll(std::string_view typed);
  // True while an escape sequence has begun and not ended: the next poll must not wait long.
  bool Pending() const { return decoder_.Pending(); }

 private:
  void ToggleVerboseDump();

  BridgeState& state_;  // not owned: outlives the watcher
  Console& console_;    // not owned: outlives the watcher
  KeyDecoder decoder_;
};

}  // namespace quorvane
