#pragma once

// Bytes as hexadecimal text, for the traffic lines, the simulator's write log and UUIDs.

#include <cstdint>
#include <span>
#include <string>

namespace quorvane {

enum class HexCase { Upper, Lower };

// Appends each byte as two hexadecimal digits in the case asked for, with separator between
// two bytes (none when separator is '\0'). Nothing for no bytes.
void AppendHex(std::string& out, std::span<const uint8_t> bytes, HexCase letters,
               char separator = '\0');

}  // namespace quorvane
