#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ble {

// A 128-bit Bluetooth UUID, stored in the byte order of its text form.
struct Uuid {
  std::array<uint8_t, 16> Bytes{};

  // Parses "6E400001-B5A3-F393-E0A9-E50E24DCCA9E" (either case); nullopt when malformed.
  static std::optional<Uuid> Parse(std::string_view text);
  // Lower-case text form with dashes.
  std::string ToString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The gadget's UART service and the characteristic used for both directions.
extern const Uuid UartServiceUuid;         // 6E400001-B5A3-F393-E0A9-E50E24DCCA9E
extern const Uuid UartCharacteristicUuid;  // 6E400002-B5A3-F393-E0A9-E50E24DCCA9E

}  // namespace quorvane::ble
