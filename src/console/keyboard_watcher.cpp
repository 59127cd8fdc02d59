#include "console/keyboard_watcher.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "console/terminal.h"

namespace quorvane {

namespace {

constexpr auto PollPeriod = std::chrono::milliseconds(50);

void WatchKeyboard(std::stop_token stop, BridgeState& state, Console& console, Clock& clock) {
  KeyboardWatcher watcher(state, console);
  char typed[256];
  do {
    size_t count = ReadWaitingKeys(state.PromptActive, typed, sizeof typed);
    watcher.OnPoll(std::string_view(typed, count));
  } while (clock.SleepFor(PollPeriod, stop));
}

}  // namespace

std::jthread StartKeyboardWatcher(BridgeState& state, Console& console, Clock& clock,
                                  std::stop_token stop) {
  // Without a terminal there are no single key presses to watch; prompts still read the input.
  if (!StartKeyMode()) return {};
  return std::jthread(WatchKeyboard, std::move(stop), std::ref(state), std::ref(console),
                      std::ref(clock));
}

void KeyboardWatcher::OnPoll(std::string_view typed) {
  if (typed.empty()) {
    decoder_.Expire();
    return;
  }
  for (char c : typed) {
    std::optional<uint8_t> key = decoder_.Feed(static_cast<uint8_t>(c));
    if (key == 'V' || key == 'v') ToggleVerboseDump();
  }
}

void KeyboardWatcher::ToggleVerboseDump() {
  // Only this thread changes the flag after start-up, so reading and storing need no lock. The
  // flag changes before the lock is taken: a traffic line already being written ends in full.
  bool wasOn = state_.VerboseDump.load();
  state_.VerboseDump.exchange(!wasOn);
  std::lock_guard lock(state_.ConsoleLock);
  console_.Out(wasOn ? "[*] Verbose hex dump mode: OFF\n" : "[*] Verbose hex dump mode: ON\n");
}

}  // namespace quorvane
