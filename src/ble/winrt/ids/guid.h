#pragma once

// A GUID as a plain value (no Windows headers), usable in constant expressions, so that interface
// identifiers can be written, computed and compared on any platform.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::ble::winrt {

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  constexpr bool operator==(const Guid&) const = default;
};

namespace guid_detail {

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace guid_detail

// The 16 bytes in RFC 4122 order: Data1, Data2 and Data3 big-endian, then Data4.
constexpr std::array<uint8_t, 16> ToBytes(const Guid& guid) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(guid.Data1 >> (24 - 8 * i));
  bytes[4] = static_cast<uint8_t>(guid.Data2 >> 8);
  bytes[5] = static_cast<uint8_t>(guid.Data2);
  bytes[6] = static_cast<uint8_t>(guid.Data3 >> 8);
  bytes[7] = static_cast<uint8_t>(guid.Data3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
  return bytes;
}

constexpr Guid FromBytes(const std::array<uint8_t, 16>& bytes) {
  Guid guid;
  for (int i = 0; i < 4; ++i) guid.Data1 = (guid.Data1 << 8) | bytes[i];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case, no braces). Throws
// std::invalid_argument on anything else, which in a constant expression is a compile error.
constexpr Guid ParseGuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    throw std::invalid_argument("GUID must be written as xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  }
  std::array<uint8_t, 16> bytes{};
  size_t pos = 0;
  for (auto& byte : bytes) {
    if (text[pos] == '-') ++pos;
    const int high = guid_detail::HexDigit(text[pos]);
    const int low = guid_detail::HexDigit(text[pos + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("GUID has a character that is not hex");
    byte = static_cast<uint8_t>(high * 16 + low);
    pos += 2;
  }
  return FromBytes(bytes);
}

// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the form WinRT type signatures use.
constexpr std::string ToString(const Guid& guid) {
  constexpr std::string_view Hex = "0123456789abcdef";
  const auto bytes = ToBytes(guid);
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += Hex[bytes[i] >> 4];
    text += Hex[bytes[i] & 0x0f];
  }
  return text;
}

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const Guid& guid);

}  // namespace quorvane::ble::winrt
