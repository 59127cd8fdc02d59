#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "console/terminal.h"

namespace quorvane {

namespace {

// xterm window operations: push the title on the terminal's title stack, pop it back.
constexpr char PushTitle[] = "\033[22;0t";
constexpr char PopTitle[] = "\033[23;0t";

struct TerminalState {
  std::mutex Lock;        // one mode switch or key read at a time
  bool Started = false;   // key mode wanted (StartKeyMode); under Lock
  bool Captured = false;  // Found, Keys and Line hold the settings; under Lock
  termios Found{};        // the settings as found; written once, before Changed becomes true
  termios Keys{};
  termios Line{};
  std::atomic<bool> Changed{false};     // the settings were changed: restore them at exit
  std::atomic<bool> Exiting{false};     // restoring has begun: change nothing any more
  std::atomic<bool> TitleSaved{false};  // the terminal holds the title as found: pop it at exit
  // Wakes WaitForKeys. Made by StartKeyMode and kept for the life of the process, like the rest
  // of this state, since prompts on any thread may raise it until the last instruction.
  std::atomic<int> WakeFd{-1};
  std::atomic<bool> InputGone{false};  // standard input hung up: no key can come any more
};

// The terminal is the process's own, and the exit handlers and signal handlers that restore it
// run when every other object may be gone. So its state is constant-initialised and has nothing
// to destroy: it is usable from the first instruction to the last.
static_assert(std::is_trivially_destructible_v<TerminalState>);
constinit TerminalState TheTerminal;

TerminalState& State() {
  return TheTerminal;
}

bool InForeground() {
  pid_t group = tcgetpgrp(STDIN_FILENO);
  return group != -1 && group == getpgrp();
}

// Async-signal-safe. Put back what this process changed on the terminal. A process in the
// background leaves the settings alone: the foreground job (the shell) owns them then.
void RestoreAsFound() {
  TerminalState& s = State();
  s.Exiting.store(true);
  if (s.Changed.load() && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &s.Found);
  if (s.TitleSaved.exchange(false)) (void)!write(STDOUT_FILENO, PopTitle, sizeof PopTitle - 1);
}

void RestoreAtExit() {
  RestoreAsFound();
}

void OnEndingSignal(int signal) {
  int savedErrno = errno;
  RestoreAsFound();
  // SA_RESETHAND has put the default action back. The signal stays blocked until this handler
  // returns and then ends the process just as it would have without the handler.
  raise(signal);
  errno = savedErrno;
}

void ArmRestore() {
  static std::once_flag armed;
  std::call_once(armed, [] {
    std::atexit(RestoreAtExit);
    constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : Signals) sigaddset(&action.sa_mask, signal);
    for (int signal : Signals) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) != 0) continue;
      // An ignored signal stays ignored; a handler of the program's own owns that exit.
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      sigaction(signal, &action, nullptr);
    }
  });
}

// Only the flags and limits that the two modes set count.
bool HasMode(const termios& now, const termios& mode) {
  constexpr tcflag_t Flags = ICANON | ECHO;
  if ((now.c_lflag & Flags) != (mode.c_lflag & Flags)) return false;
  if ((mode.c_lflag & ICANON) != 0) return true;
  return now.c_cc[VMIN] == mode.c_cc[VMIN] && now.c_cc[VTIME] == mode.c_cc[VTIME];
}

enum class Mode { Keys, Line };

// Lock held. Changes the settings only in the foreground: a background process that touched
// them would be stopped (SIGTTOU), and the settings are not its own then.
void Apply(TerminalState& s, Mode mode) {
  if (!s.Started || s.Exiting.load() || !InForeground()) return;
  if (!s.Captured) {
    // Taken at the first change in the foreground: started in the background, the process
    // would otherwise take the settings of the shell's line editor for the ones to restore.
    if (tcgetattr(STDIN_FILENO, &s.Found) != 0) return;
    s.Keys = s.Found;
    s.Keys.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl+C still interrupts
    s.Keys.c_cc[VMIN] = 1;
    s.Keys.c_cc[VTIME] = 0;
    s.Line = s.Found;
    s.Line.c_lflag |= ICANON | ECHO;
    s.Captured = true;
  }
  const termios& wanted = mode == Mode::Keys ? s.Keys : s.Line;
  termios now{};
  if (tcgetattr(STDIN_FILENO, &now) == 0 && HasMode(now, wanted)) return;
  s.Changed.store(true);
  tcsetattr(STDIN_FILENO, TCSANOW, &wanted);
  // An exit that began meanwhile may have restored the settings before this change landed.
  if (s.Exiting.load()) tcsetattr(STDIN_FILENO, TCSANOW, &s.Found);
}

}  // namespace

void RestoreTerminalAsFound() {
  RestoreAsFound();
}

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}
bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool StartKeyMode() {
  if (!StdinIsTerminal()) return false;
  TerminalState& s = State();
  std::lock_guard lock(s.Lock);
  ArmRestore();
  if (s.WakeFd.load() < 0) s.WakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s.Started = true;
  Apply(s, Mode::Keys);
  return true;
}

bool WaitForKeys(const std::atomic<bool>& promptActive, int limitMs) {
  TerminalState& s = State();
  const int wake = s.WakeFd.load();
  const bool prompt = promptActive.load();
  const bool idle = prompt || s.InputGone.load() || s.Exiting.load();
  const bool foreground = !idle && InForeground();
  // Without a wake-up descriptor, the wait falls back to looking every 50 ms; so it does while
  // a prompt reads, in case the prompt's end is not woken (prompts are short and rare).
  int timeout = wake < 0 || prompt ? 50 : limitMs;
  if (!idle && !foreground && (timeout < 0 || timeout > 100)) timeout = 100;
  // A descriptor of -1 is left out by poll.
  pollfd waits[2] = {{wake, POLLIN, 0}, {foreground ? STDIN_FILENO : -1, POLLIN, 0}};
  int ready = poll(waits, 2, timeout);
  if (ready <= 0) return ready < 0 && errno == EINTR;
  if ((waits[0].revents & POLLIN) != 0) {
    eventfd_t count = 0;
    (void)eventfd_read(wake, &count);
  }
  // A hung-up terminal stays readable for ever; the read that follows takes what was left.
  if ((waits[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) s.InputGone.store(true);
  return true;
}

void WakeKeyWait() {
  const int wake = State().WakeFd.load();
  if (wake >= 0) (void)eventfd_write(wake, 1);
}

size_t ReadWaitingKeys(const std::atomic<bool>& promptActive, char* buffer, size_t capacity) {
  TerminalState& s = State();
  std::lock_guard lock(s.Lock);
  if (!s.Started || s.Exiting.load() || promptActive.load() || !InForeground()) return 0;
  Apply(s, Mode::Keys);
  // Key mode returns what is there (VMIN 1); should the switch have failed, the terminal is
  // still line-buffered and poll reports input only once a whole line waits.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) != 1 || (input.revents & POLLIN) == 0) return 0;
  ssize_t count = read(STDIN_FILENO, buffer, capacity);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

PromptInputMode::PromptInputMode() {
  TerminalState& s = State();
  std::lock_guard lock(s.Lock);
  Apply(s, Mode::Line);
}

PromptInputMode::~PromptInputMode() {
  TerminalState& s = State();
  std::lock_guard lock(s.Lock);
  Apply(s, Mode::Keys);
}

bool SaveTitleOnce() {
  TerminalState& s = State();
  if (s.Exiting.load()) return false;
  static std::once_flag saved;
  std::call_once(saved, [&s] {
    ArmRestore();
    if (write(STDOUT_FILENO, PushTitle, sizeof PushTitle - 1) > 0) s.TitleSaved.store(true);
  });
  return true;
}

}  // namespace quorvane
