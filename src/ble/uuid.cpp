/*
 * Converts a 128-bit UUID between its 16 stored bytes and its dashed text by walking fixed group
 * positions, and builds the two UART constants by parsing their text during static initialisation.
 */
#include "ble/uuid.h"

#include <span>

#include "core/hex_text.h"

namespace quorvane::ble {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a dash, and the last one
    // starts at 34 and ends at 35. The digits "6E" give 6 * 16 + 14 = 110.
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.Bytes[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::ToString() const {
  // Groups of 4, 2, 2, 2 and 6 bytes, joined by dashes.
  std::string text;
  size_t start = 0;
  constexpr size_t GroupEnds[] = {4, 6, 8, 10, 16};
  for (size_t end : GroupEnds) {
    if (start > 0) text += '-';
    AppendHex(text, std::span(Bytes).subspan(start, end - start), HexCase::Lower);
    start = end;
  }
  return text;
}

const Uuid UartServiceUuid = *Uuid::Parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
const Uuid UartCharacteristicUuid = *Uuid::Parse("6E400002-B5A3-F393-E0A9-E50E24DCCA9E");

}  // namespace quorvane::ble
