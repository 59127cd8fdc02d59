#pragma once

// Windows only: the characters that console input events type.

#include <windows.h>

#include <cstddef>
#include <string>

namespace quorvane {

// Appends what one console input event typed, while keys holds fewer than limit characters: a
// key-down event's character, as often as the key repeated. Keys that type nothing (arrows,
// function and editing keys, Shift alone), key-up events, Escape and every other event (mouse,
// focus, size, menu) append nothing. The event tells a key that typed no character apart from
// one that did; _getwch does not, since its prefix of a two-code key, 0xE0, is also "à".
void AppendTypedKeys(const INPUT_RECORD& event, size_t limit, std::wstring& keys);

// True when AppendTypedKeys would append a character for event (room given).
bool TypesCharacter(const INPUT_RECORD& event);

}  // namespace quorvane
