#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "console/console_keys_win32.h"
#include "console/terminal.h"

namespace quorvane {

namespace {

struct ConsoleState {
  std::mutex Lock;       // one key read or prompt at a time
  bool Started = false;  // under Lock
  std::wstring FoundTitle;
  bool TitleSaved = false;
};

// Made at the first use, before the exit handler that restores the title is registered, so it
// outlives that handler; every thread that uses it is joined before the process exits.
ConsoleState& State() {
  static ConsoleState state;
  return state;
}

bool IsConsole(DWORD stream) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(stream), &mode) != 0;
}

void RestoreTitle() {
  ConsoleState& s = State();
  if (s.TitleSaved) (void)SetConsoleTitleW(s.FoundTitle.c_str());
}

}  // namespace

void RestoreTerminalAsFound() {
  // Only the title changes here: the console keeps its line mode throughout.
  RestoreTitle();
}

bool StdinIsTerminal() {
  return IsConsole(STD_INPUT_HANDLE);
}
bool StdoutIsTerminal() {
  return IsConsole(STD_OUTPUT_HANDLE);
}

bool StartKeyMode() {
  // The console needs no mode switch: key events are read as they are, without echo, while the
  // console stays in line mode for the prompts.
  if (!StdinIsTerminal()) return false;
  ConsoleState& s = State();
  std::lock_guard lock(s.Lock);
  s.Started = true;
  return true;
}

namespace {

// Wakes WaitForKeys; made once, lives as long as the process.
HANDLE WakeEvent() {
  static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Without a wake-up event, a prompt's start or end and the stop are seen by looking again this
// often.
constexpr DWORD LookAgainMs = 50;

// The console on standard input and the wake-up event. KeyboardWatcher thread.
class StdinConsoleSource final : public ConsoleInputSource {
 public:
  Ready Wait(bool withInput, DWORD timeoutMs) override {
    HANDLE wake = WakeEvent();
    HANDLE handles[2];
    DWORD count = 0;
    if (wake != nullptr) handles[count++] = wake;
    const DWORD inputIndex = count;
    if (withInput && inputUsable_) handles[count++] = GetStdHandle(STD_INPUT_HANDLE);
    const bool lookAgain = wake == nullptr && (timeoutMs == INFINITE || timeoutMs > LookAgainMs);
    const DWORD timeout = lookAgain ? LookAgainMs : timeoutMs;
    DWORD result = WAIT_TIMEOUT;
    if (count == 0) {
      Sleep(timeout);
    } else {
      result = WaitForMultipleObjects(count, handles, FALSE, timeout);
    }
    if (result == WAIT_FAILED) {
      // The input handle is the one that can go bad (standard input closed or replaced): the
      // watcher then sleeps on the wake-up alone. Should the wake-up fail too, it looks again.
      if (withInput && inputUsable_) {
        inputUsable_ = false;
      } else {
        Sleep(LookAgainMs);
      }
      return Ready::Wake;
    }
    if (result == WAIT_TIMEOUT) return lookAgain ? Ready::Wake : Ready::TimedOut;
    return result - WAIT_OBJECT_0 == inputIndex ? Ready::Input : Ready::Wake;
  }

  bool PeekWaiting(INPUT_RECORD& event) override {
    DWORD read = 0;
    if (!PeekConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &event, 1, &read)) {
      inputUsable_ = false;
      return false;
    }
    return read == 1;
  }

  bool TakeWaiting(INPUT_RECORD& event) override {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD waiting = 0;
    DWORD read = 0;
    // Only an event already waiting is read, so the read never blocks.
    if (!GetNumberOfConsoleInputEvents(input, &waiting) ||
        (waiting > 0 && !ReadConsoleInputW(input, &event, 1, &read))) {
      inputUsable_ = false;
      return false;
    }
    return read == 1;
  }

 private:
  // False once a call on the console's input failed: waiting on a handle that fails at once
  // would turn the sleep into a spin.
  bool inputUsable_ = true;
};

StdinConsoleSource& Source() {
  static StdinConsoleSource source;
  return source;
}

}  // namespace

size_t ReadWaitingKeys(const std::atomic<bool>& promptActive, char* buffer, size_t capacity) {
  ConsoleState& s = State();
  std::lock_guard lock(s.Lock);
  if (!s.Started || promptActive.load()) return 0;
  return TakeTypedKeys(Source(), buffer, capacity);
}

// Sleeps on the console's input and the wake-up together, with no time-out: events that type
// nothing (mouse, focus, window size, menu, key releases) are dropped without waking the
// watcher, and while a prompt reads only the wake-up counts.
bool WaitForKeys(const std::atomic<bool>& promptActive, int limitMs) {
  return WaitForTypedKey(Source(), State().Lock, promptActive, limitMs);
}

void WakeKeyWait() {
  if (HANDLE wake = WakeEvent()) SetEvent(wake);
}

// The console stays in line mode with echo, which a prompt's read needs. Taking the lock waits
// for a key read in progress, so the watcher never takes a key typed into the prompt.
PromptInputMode::PromptInputMode() {
  std::lock_guard lock(State().Lock);
}

PromptInputMode::~PromptInputMode() = default;

bool SaveTitleOnce() {
  static std::once_flag saved;
  std::call_once(saved, [] {
    ConsoleState& s = State();
    wchar_t title[1024];
    DWORD length = GetConsoleTitleW(title, static_cast<DWORD>(std::size(title)));
    if (length == 0) return;
    s.FoundTitle.assign(title, length);
    s.TitleSaved = true;
    std::atexit(RestoreTitle);
  });
  return true;
}

}  // namespace quorvane
