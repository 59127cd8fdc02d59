#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "console/terminal.h"
#include "console/typed_keys_win32.h"
#include "core/wide_text.h"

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

size_t ReadWaitingKeys(const std::atomic<bool>& promptActive, char* buffer, size_t capacity) {
  ConsoleState& s = State();
  std::lock_guard lock(s.Lock);
  if (!s.Started || promptActive.load()) return 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring keys;
  // Each key as UTF-16; room is kept for the longest UTF-8 form of what is read. Only events
  // already waiting are read, so the read never blocks.
  const size_t limit = capacity / 3;
  DWORD waiting = 0;
  while (keys.size() < limit && GetNumberOfConsoleInputEvents(input, &waiting) && waiting > 0) {
    INPUT_RECORD event;
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &event, 1, &read) || read == 0) break;
    AppendTypedKeys(event, limit, keys);
  }
  std::string text = Utf8FromWide(keys);
  size_t count = std::min(text.size(), capacity);
  text.copy(buffer, count);
  return count;
}

namespace {

// Wakes WaitForKeys; made once, lives as long as the process.
HANDLE WakeEvent() {
  static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

}  // namespace

// The console's input handle is signalled by mouse, focus and size events as well as by keys,
// so the watcher keeps looking every 50 ms here; a wake-up ends the wait at once.
bool WaitForKeys(const std::atomic<bool>& /*promptActive*/, int limitMs) {
  DWORD timeout = limitMs >= 0 && limitMs < 50 ? static_cast<DWORD>(limitMs) : 50;
  HANDLE wake = WakeEvent();
  if (wake == nullptr) {
    Sleep(timeout);
    return false;
  }
  return WaitForSingleObject(wake, timeout) == WAIT_OBJECT_0;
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
