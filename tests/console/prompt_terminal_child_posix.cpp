// The child side of the test in prompt_terminal_posix_test.cpp, a program of its own: started with
// a pseudo terminal as its controlling terminal and as standard input and output, it runs the
// keyboard watcher beside a prompt and says on the terminal what it got. The exit code says
// which step failed (0: all went through).

#include <unistd.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "console/keyboard_watcher.h"
#include "console/std_console.h"
#include "support/wait_until.h"

namespace {

// The descriptor on which the child side hears from the parent.
constexpr int GoFd = 3;

}  // namespace

int main() {
  using quorvane::testing::WaitUntil;
  quorvane::BridgeState state;
  quorvane::StdConsole console;
  std::stop_source stop;
  // Declared last: stopped and joined first, while the state and the console still exist.
  std::jthread watcher =
      quorvane::StartKeyboardWatcher(state, console, quorvane::SystemClock(), stop.get_token());
  struct StopAtEnd {
    std::function<void()> Stop;
    ~StopAtEnd() { Stop(); }
  } stopAtEnd{[&] {
    stop.request_stop();
    if (watcher.joinable()) watcher.join();
  }};
  console.Out("[child] ready\n");
  if (!WaitUntil([&] { return state.VerboseDump.load(); })) return 2;
  // The parent says go once it has seen the toggle message, so the message is out before the
  // prompt starts.
  char go = 0;
  if (read(GoFd, &go, 1) != 1) return 3;

  state.PromptActive.exchange(true);
  console.Out("[child] prompt: ");
  std::optional<std::string> word = console.ReadWord();
  state.PromptActive.exchange(false);
  console.Out("[child] word=" + word.value_or("<none>") + "\n");

  if (!WaitUntil([&] { return !state.VerboseDump.load(); })) return 4;
  console.Out("[child] done\n");
  return 0;
}
