#pragma once

// SHA-1 (FIPS 180-4), usable in constant expressions. Only for name-based GUIDs (RFC 4122
// version 5), which is what WinRT derives parameterized interface identifiers with; not for
// anything that needs collision resistance.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::ble::winrt {

class Sha1 {
 public:
  using Digest = std::array<uint8_t, 20>;

  constexpr void Update(std::span<const uint8_t> bytes) {
    for (const uint8_t byte : bytes) Append(byte);
  }

  // The characters' bytes as they are (UTF-8 where the text is).
  constexpr void Update(std::string_view text) {
    for (const char c : text) Append(static_cast<uint8_t>(c));
  }

  // Pads, processes the last block and returns the digest. The object is spent afterwards.
  constexpr Digest Finish() {
    const uint64_t bitLength = totalBytes_ * 8;
    Append(0x80);
    while (blockUsed_ != 56) Append(0x00);
    for (int i = 7; i >= 0; --i) Append(static_cast<uint8_t>(bitLength >> (8 * i)));
    Digest digest{};
    for (size_t i = 0; i < state_.size(); ++i) {
      for (size_t j = 0; j < 4; ++j) {
        digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
      }
    }
    return digest;
  }

 private:
  constexpr void Append(uint8_t byte) {
    block_[blockUsed_++] = byte;
    ++totalBytes_;
    if (blockUsed_ == block_.size()) {
      ProcessBlock();
      blockUsed_ = 0;
    }
  }

  constexpr void ProcessBlock() {
    std::array<uint32_t, 80> w{};
    for (size_t t = 0; t < 16; ++t) {
      w[t] = (uint32_t{block_[4 * t]} << 24) | (uint32_t{block_[4 * t + 1]} << 16) |
             (uint32_t{block_[4 * t + 2]} << 8) | uint32_t{block_[4 * t + 3]};
    }
    for (size_t t = 16; t < 80; ++t) {
      w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (size_t t = 0; t < 80; ++t) {
      uint32_t f = 0;
      uint32_t k = 0;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
  }

  std::array<uint32_t, 5> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::array<uint8_t, 64> block_{};
  size_t blockUsed_ = 0;
  uint64_t totalBytes_ = 0;
};

constexpr Sha1::Digest Sha1Of(std::string_view text) {
  Sha1 sha;
  sha.Update(text);
  return sha.Finish();
}

}  // namespace quorvane::ble::winrt
