#include "console/console_keys_win32.h"

#include <string>

#include "console/typed_keys_win32.h"
#include "core/wide_text.h"

namespace quorvane {

namespace {

using Ready = ConsoleInputSource::Ready;

// Lock taken here. Drops the waiting events that type nothing, up to the first that types a
// character, which stays for TakeTypedKeys. True when such a key waits, or when a prompt has
// begun meanwhile (the caller then looks again and waits without the input).
bool DropUntilTypedKey(ConsoleInputSource& source, std::mutex& lock,
                       const std::atomic<bool>& promptActive) {
  std::lock_guard guard(lock);
  if (promptActive.load()) return true;
  INPUT_RECORD event;
  while (source.PeekWaiting(event)) {
    if (TypesCharacter(event)) return true;
    if (!source.TakeWaiting(event)) break;
  }
  return false;
}

}  // namespace

bool WaitForTypedKey(ConsoleInputSource& source, std::mutex& lock,
                     const std::atomic<bool>& promptActive, int limitMs) {
  const DWORD timeout = limitMs < 0 ? INFINITE : static_cast<DWORD>(limitMs);
  for (;;) {
    switch (source.Wait(!promptActive.load(), timeout)) {
      case Ready::Wake:
        return true;
      case Ready::TimedOut:
        return false;
      case Ready::Input:
        break;
    }
    if (DropUntilTypedKey(source, lock, promptActive)) return true;
    // Only events that typed nothing came. An unlimited wait sleeps on; a limited one ends early
    // (the time left is not kept here), and the caller, finding no key, waits again.
    if (limitMs >= 0) return true;
  }
}

size_t TakeTypedKeys(ConsoleInputSource& source, char* buffer, size_t capacity) {
  // Each key as UTF-16; room is kept for the longest UTF-8 form of what is taken.
  const size_t limit = capacity / 3;
  std::wstring keys;
  INPUT_RECORD event;
  while (keys.size() < limit && source.TakeWaiting(event)) AppendTypedKeys(event, limit, keys);
  std::string text = Utf8FromWide(keys);
  size_t count = std::min(text.size(), capacity);
  text.copy(buffer, count);
  return count;
}

}  // namespace quorvane
