#include "console/typed_keys_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

INPUT_RECORD Key(wchar_t typed, WORD virtualKey, bool down = true, WORD repeat = 1) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = repeat;
  event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  event.Event.KeyEvent.uChar.UnicodeChar = typed;
  return event;
}

std::wstring Typed(const std::vector<INPUT_RECORD>& events, size_t limit = 100) {
  std::wstring keys;
  for (const INPUT_RECORD& event : events) AppendTypedKeys(event, limit, keys);
  return keys;
}

TEST(TypedKeys, KeepsCharactersOfKeyDownsOnly) {
  INPUT_RECORD mouse{};
  mouse.EventType = MOUSE_EVENT;
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  std::vector<INPUT_RECORD> events = {
      Key(L'\u00E0', 0x30),         // "à" on a French keyboard: 0xE0, a key of its own
      Key(L'\u00E0', 0x30, false),  // its release
      Key(0, VK_UP),                // an arrow types nothing
      Key(0, VK_SHIFT),             // nor Shift alone
      Key(0x1B, VK_ESCAPE),         // Escape is left out
      mouse,
      focus,
      Key(L'v', 'V', true, 3),  // a held key, repeated
      Key(0xD83D, 0),
      Key(0xDE00, 0),  // a character beyond the basic plane, as a pair
  };
  EXPECT_EQ(Typed(events), std::wstring(L"\u00E0vvv\xD83D\xDE00"));
}

TEST(TypedKeys, StopsAtTheLimit) {
  EXPECT_EQ(Typed({Key(L'a', 'A'), Key(L'v', 'V', true, 50)}, 4), L"avvv");
}

}  // namespace
}  // namespace quorvane
