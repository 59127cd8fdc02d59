#include "console/keyboard_watcher.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "console/terminal.h"
#include "core/clock.h"

namespace quorvane {

namespace {

constexpr auto PollPeriod = std::chrono::milliseconds(50);

[[noreturn]] void WatchKeyboard(BridgeState& state, Console& console) {
  KeyboardWatcher watcher(state, console);
  Clock& clock = SystemClock();
  char typed[256];
  for (;;) {
    size_t count = ReadWaitingKeys(state.PromptActive, typed, sizeof typed);
    watcher.OnPoll(std::string_view(typed, count));
    clock.SleepUntil(clock.Deadline(PollPeriod));
  }
}

}  // namespace

void StartKeyboardWatcher(BridgeState& state, Console& console) {
  // Without a terminal there are no single key presses to watch; prompts still read the input.
  if (!StartKeyMode()) return;
  std::thread(WatchKeyboard, std::ref(state), std::ref(console)).detach();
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
