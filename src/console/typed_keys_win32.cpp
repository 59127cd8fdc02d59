#include "console/typed_keys_win32.h"

namespace quorvane {

namespace {

// Escape is passed on nowhere: there are no escape sequences to begin here, and the key decoder
// would take the next key for part of one.
constexpr wchar_t EscapeKey = 0x1B;

}  // namespace

void AppendTypedKeys(const INPUT_RECORD& event, size_t limit, std::wstring& keys) {
  if (event.EventType != KEY_EVENT) return;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  wchar_t typed = key.uChar.UnicodeChar;
  if (!key.bKeyDown || typed == 0 || typed == EscapeKey) return;
  for (WORD i = 0; i < key.wRepeatCount && keys.size() < limit; ++i) keys += typed;
}

}  // namespace quorvane
