/*
 * Compares the whole string after each AppendHex call, so digit case, separator placement and
 * earlier text are checked together.
 */
#include "core/hex_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

struct HexCaseRow {
  const char* Name;
  std::vector<uint8_t> Bytes;
  HexCase Letters;
  // With '\0' the digits run together, as in 6e400001, and no zero byte lands in the text.
  char Separator;
  std::string Expected;
};

TEST(AppendHex, WritesTwoDigitsPerByteWithTheSeparatorBetweenBytes) {
  const HexCaseRow rows[] = {
      {"NoBytesNoText", {}, HexCase::Upper, ' ', ""},
      {"OneByteNoSeparator", {0x0A}, HexCase::Upper, ' ', "0A"},
      {"UpperWithSpaces", {0x00, 0x9F, 0xA0, 0xFF}, HexCase::Upper, ' ', "00 9F A0 FF"},
      {"LowerWithSpaces", {0x00, 0x9F, 0xA0, 0xFF}, HexCase::Lower, ' ', "00 9f a0 ff"},
      {"LowerRunTogether", {0x6E, 0x40, 0x00, 0x01}, HexCase::Lower, '\0', "6e400001"},
  };
  for (const HexCaseRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // Text already in the string must survive: the row without bytes has to leave exactly "kept:".
    std::string text = "kept:";
    AppendHex(text, row.Bytes, row.Letters, row.Separator);
    EXPECT_EQ(text, "kept:" + row.Expected);
  }
}

}  // namespace
}  // namespace quorvane
