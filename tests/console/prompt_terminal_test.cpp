// A prompt and the keyboard watcher sharing a real terminal: the test runs its child side as a
// process of its own on a pseudo terminal, types into the terminal and reads what it shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "console/keyboard_watcher.h"
#include "console/std_console.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The child side, started by the test below with the pseudo terminal as its controlling terminal
// and as standard input and output. Not a test of its own, hence disabled.
TEST(PromptOnATerminal, DISABLED_ChildSide) {
  // Both live for the rest of the process, as the detached watcher needs.
  static BridgeState* const state = new BridgeState();
  static StdConsole* const console = new StdConsole();
  StartKeyboardWatcher(*state, *console);
  console->Out("[child] ready\n");
  ASSERT_TRUE(WaitUntil([] { return state->VerboseDump.load(); }));

  state->PromptActive.exchange(true);
  console->Out("[child] prompt: ");
  std::optional<std::string> word = console->ReadWord();
  state->PromptActive.exchange(false);
  console->Out("[child] word=" + word.value_or("<none>") + "\n");

  ASSERT_TRUE(WaitUntil([] { return !state->VerboseDump.load(); }));
  console->Out("[child] done\n");
}

class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slaveName_ = ptsname(master_);
  }
  ~PseudoTerminal() { close(master_); }

  // Starts this test binary's child side with the terminal as its controlling terminal.
  pid_t StartChild() {
    std::string filter = "--gtest_filter=PromptOnATerminal.DISABLED_ChildSide";
    char* argv[] = {const_cast<char*>("quorvane_tests"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      int slave = open(slaveName_.c_str(), O_RDWR);  // becomes the controlling terminal
      if (slave < 0) _exit(126);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      close(slave);
      close(master_);
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    return pid;
  }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the terminal shows until needle has appeared after `from`; bounded.
  bool WaitFor(const std::string& needle, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown_.find(needle, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd output{master_, POLLIN, 0};
      if (poll(&output, 1, 50) == 1) {
        char chunk[4096];
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) return false;  // the child has gone
        shown_.append(chunk, static_cast<size_t>(n));
      }
    }
    return true;
  }

  const std::string& Shown() const { return shown_; }

  termios Settings() {
    termios now{};
    tcgetattr(master_, &now);  // a pty master reports its terminal's settings
    return now;
  }
  bool LineMode() { return (Settings().c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }
  bool KeyMode() { return (Settings().c_lflag & (ICANON | ECHO)) == 0; }

 private:
  int master_ = -1;
  std::string slaveName_;
  std::string shown_;
};

TEST(PromptOnATerminal, KeysGoToThePromptWithEchoAndLineEditingNotToTheWatcher) {
  PseudoTerminal terminal;
  termios before = terminal.Settings();
  pid_t child = terminal.StartChild();
  ASSERT_GT(child, 0);
  auto reap = [&] {
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  bool ok = terminal.WaitFor("[child] ready\r\n") && WaitUntil([&] { return terminal.KeyMode(); });
  if (ok) {
    terminal.Type("v");  // one key, no Enter, no echo
    ok = terminal.WaitFor("[child] ready\r\n[*] Verbose hex dump mode: ON\r\n");
  }
  if (ok) {
    size_t promptAt = terminal.Shown().size();
    ok = terminal.WaitFor("[child] prompt: ", promptAt) &&
         WaitUntil([&] { return terminal.LineMode(); });
    // The watcher keeps away for as long as the prompt reads, over many of its polls.
    if (ok) std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(terminal.LineMode()) << "the terminal left line mode during the prompt";
    // The erase key works on the line, and the typed v reaches the prompt.
    if (ok)
      terminal.Type(
          "v13\x7f"
          "2\n");
    ok = ok && terminal.WaitFor("[child] word=v12\r\n", promptAt);
    EXPECT_TRUE(ok) << terminal.Shown();
    if (ok) {
      std::string duringPrompt = terminal.Shown().substr(promptAt);
      EXPECT_NE(duringPrompt.find("v13"), std::string::npos) << "typed text is echoed";
      EXPECT_EQ(duringPrompt.find("Verbose"), std::string::npos) << "the watcher took a key";
    }
  }
  if (ok) {
    ok = WaitUntil([&] { return terminal.KeyMode(); });
    terminal.Type("V");
    ok = ok && terminal.WaitFor("[*] Verbose hex dump mode: OFF\r\n[child] done\r\n");
  }
  EXPECT_TRUE(ok) << terminal.Shown();
  int exitCode = reap();
  if (!ok) return;
  EXPECT_EQ(exitCode, 0) << terminal.Shown();
  termios after = terminal.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal is left as found";
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

}  // namespace
}  // namespace quorvane
