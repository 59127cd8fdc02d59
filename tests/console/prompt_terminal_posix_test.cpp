// A prompt and the keyboard watcher sharing a real terminal: the test runs its child side
// (prompt_terminal_child_posix.cpp) on a pseudo terminal, types into the terminal and reads
// what it shows.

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

#include "support/wait_until.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

using testing::WaitUntil;

// The descriptor on which the child side hears from the parent.
constexpr int GoFd = 3;

class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slaveName_ = ptsname(master_);
    EXPECT_EQ(pipe(go_), 0);
  }
  ~PseudoTerminal() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(master_);
    close(go_[0]);
    close(go_[1]);
  }

  // Starts the child side (prompt_terminal_child_posix.cpp) with the terminal as its
  // controlling terminal.
  void StartChild() {
    char* argv[] = {const_cast<char*>(QUORVANE_PROMPT_TERMINAL_CHILD), nullptr};
    child_ = fork();
    if (child_ == 0) {
      setsid();
      int slave = open(slaveName_.c_str(), O_RDWR);  // becomes the controlling terminal
      if (slave < 0) _exit(126);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      dup2(go_[0], GoFd);
      execv(QUORVANE_PROMPT_TERMINAL_CHILD, argv);
      _exit(127);
    }
    ASSERT_GT(child_, 0);
  }

  // Lets the child side go on.
  void Go() { ASSERT_EQ(write(go_[1], "g", 1), 1); }

  // The child's exit code once it has ended (bounded), or -1.
  int Wait() {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; })) return -1;
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the terminal shows until needle has appeared at or after `from`; returns the
  // position just after it, or npos when it has not appeared in time.
  size_t WaitFor(const std::string& needle, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      size_t at = shown_.find(needle, from);
      if (at != std::string::npos) return at + needle.size();
      if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
      pollfd output{master_, POLLIN, 0};
      if (poll(&output, 1, 50) == 1) {
        char chunk[4096];
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) return std::string::npos;  // the child has gone
        shown_.append(chunk, static_cast<size_t>(n));
      }
    }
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
  int go_[2] = {-1, -1};
  pid_t child_ = -1;
  std::string slaveName_;
  std::string shown_;
};

TEST(PromptOnATerminal, KeysGoToThePromptWithEchoAndLineEditingNotToTheWatcher) {
  constexpr size_t Missing = std::string::npos;
  PseudoTerminal terminal;
  termios before = terminal.Settings();
  terminal.StartChild();

  size_t ready = terminal.WaitFor("[child] ready\r\n");
  ASSERT_NE(ready, Missing) << terminal.Shown();
  ASSERT_TRUE(WaitUntil([&] { return terminal.KeyMode(); }));
  terminal.Type("v");  // one key, no Enter, no echo
  size_t on = terminal.WaitFor("[*] Verbose hex dump mode: ON\r\n", ready);
  ASSERT_EQ(on, ready + std::string("[*] Verbose hex dump mode: ON\r\n").size())
      << terminal.Shown();
  terminal.Go();

  size_t prompt = terminal.WaitFor("[child] prompt: ", on);
  ASSERT_NE(prompt, Missing) << terminal.Shown();
  ASSERT_TRUE(WaitUntil([&] { return terminal.LineMode(); }));
  // The watcher keeps away for as long as the prompt reads, over many of its polls.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(terminal.LineMode()) << "the terminal left line mode during the prompt";
  // The erase key works on the line, and the typed v reaches the prompt.
  terminal.Type(
      "v13\x7f"
      "2\n");
  size_t word = terminal.WaitFor("[child] word=v12\r\n", prompt);
  ASSERT_NE(word, Missing) << terminal.Shown();
  std::string duringPrompt = terminal.Shown().substr(prompt, word - prompt);
  EXPECT_NE(duringPrompt.find("v13"), Missing) << "typed text is echoed";
  EXPECT_EQ(duringPrompt.find("Verbose"), Missing) << "the watcher took a key";

  ASSERT_TRUE(WaitUntil([&] { return terminal.KeyMode(); }));
  terminal.Type("V");
  EXPECT_NE(terminal.WaitFor("[*] Verbose hex dump mode: OFF\r\n", word), Missing);
  EXPECT_NE(terminal.WaitFor("[child] done\r\n", word), Missing) << terminal.Shown();
  EXPECT_EQ(terminal.Wait(), 0) << terminal.Shown();
  termios after = terminal.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal is left as found";
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

}  // namespace
}  // namespace quorvane
