#include "console/keyboard_watcher.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "console/terminal.h"

namespace quorvane {

namespace {

constexpr auto PollPeriod = std::chrono::milliseconds(50);

// Waits on standard input with no timer: a key wakes the thread at once, a prompt that begins
// or ends and the stop request wake it through WakeKeyWait. Only an escape sequence left
// unfinished bounds the wait, to one poll period, after which it counts as abandoned.
void WatchKeyboard(std::stop_token stop, BridgeState& state, Console& console, Clock& clock) {
  std::stop_callback wakeOnStop(stop, [] { WakeKeyWait(); });
  KeyboardWatcher watcher(state, console);
  char typed[256];
  bool quietPeriod = false;  // the last wait ran a whole poll period without a byte
  while (!stop.stop_requested()) {
    size_t count = ReadWaitingKeys(state.PromptActive, typed, sizeof typed);
    if (count > 0 || quietPeriod) watcher.OnPoll(std::string_view(typed, count));
    if (count == sizeof typed) continue;  // more may be waiting
    int limitMs = -1;
    if (watcher.Pending()) {
      limitMs = static_cast<int>(clock.WaitSlice(clock.Deadline(PollPeriod)).count());
    }
    quietPeriod = !WaitForKeys(state.PromptActive, limitMs) && limitMs >= 0;
  }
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
  state_.VerboseDump.store(!wasOn);
  std::lock_guard lock(state_.ConsoleLock);
  console_.Out(wasOn ? "[*] Verbose hex dump mode: OFF\n" : "[*] Verbose hex dump mode: ON\n");
}

}  // namespace quorvane
