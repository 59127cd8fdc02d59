/*
 * Appends bytes to the caller's string as hex digit pairs, high nibble first.
 */
#include "core/hex_text.h"

namespace quorvane {

void AppendHex(std::string& out, std::span<const uint8_t> bytes, HexCase letters, char separator) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * (separator == '\0' ? 2 : 3));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // No separator leads: 0x0A, 0xFF with ':' in Upper gives "0A:FF".
    if (i > 0 && separator != '\0') out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
}

}  // namespace quorvane
