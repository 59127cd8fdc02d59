#include "console/typed_keys_win32.h"

namespace quorvane {

namespace {

// Escape is passed on nowhere: there are no escape sequences to begin here, and the key decoder
// would take the next key for part of one.
constexpr wchar_t EscapeKey = 0x1B;

}  // namespace

bool TypesCharacter(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT) return false;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  wchar_t typed = key.uChar.UnicodeChar;
  return key.bKeyDown && key.wRepeatCount > 0 && typed != 0 && typed != EscapeKey;
}

void AppendTypedKeys(const INPUT_RECORD& event, size_t limit, std::wstring& keys) {
  if (!TypesCharacter(event)) return;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  for (WORD i = 0; i < key.wRepeatCount && keys.size() < limit; ++i) {
    keys += key.uChar.UnicodeChar;
  }
}

}  // namespace quorvane
