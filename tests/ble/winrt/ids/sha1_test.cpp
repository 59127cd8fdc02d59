/*
 * Checks the SHA-1 code against known digests, then against itself with the input cut in two at
 * every position, and last in a constant expression, which compile-time interface identifiers
 * depend on.
 */
#include "ble/winrt/ids/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "ble/winrt/ids/guid.h"

namespace quorvane::ble::winrt {
namespace {

std::string Hex(const Sha1::Digest& digest) {
  constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    // The high four bits come first, so the byte 0xa9 becomes "a9".
    text += Hex[byte >> 4];
    text += Hex[byte & 0x0f];
  }
  return text;
}

struct Vector {
  std::string message;
  std::string digest;
};

// The FIPS 180 examples; the 56-byte one is the length where the padding needs a second block.
TEST(Sha1, MatchesTheStandardExamples) {
  const Vector vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& vector : vectors) {
    // Prints the length, not the message, since the longest one has a million characters.
    EXPECT_EQ(Hex(Sha1Of(vector.message)), vector.digest) << vector.message.size() << " bytes";
  }
}

TEST(Sha1, GivesTheSameDigestHoweverTheInputIsSplit) {
  std::string message;
  // 200 bytes are three blocks of 64 and 8 bytes more, so the splits fall before, on and after
  // block boundaries; splits 0 and 200 make one Update empty.
  for (int i = 0; i < 200; ++i) message += static_cast<char>('a' + i % 26);
  const auto whole = Sha1Of(message);
  for (size_t split = 0; split <= message.size(); ++split) {
    Sha1 sha;
    sha.Update(std::string_view(message).substr(0, split));
    sha.Update(std::string_view(message).substr(split));
    EXPECT_EQ(sha.Finish(), whole) << "split at " << split;
  }
}

TEST(Sha1, WorksInConstantExpressions) {
  constexpr auto digest = Sha1Of("abc");
  // The first and last bytes of the "abc" digest above; a wrong value stops the build.
  static_assert(digest[0] == 0xa9 && digest[19] == 0x9d);
  SUCCEED();
}

}  // namespace
}  // namespace quorvane::ble::winrt
