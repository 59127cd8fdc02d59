#include "console/key_decoder.h"

namespace quorvane {

namespace {

constexpr uint8_t Esc = 0x1B;

// ECMA-48 control sequences: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, then one
// final byte 0x40-0x7E.
bool IsFinalByte(uint8_t byte) {
  return byte >= 0x40 && byte <= 0x7E;
}
bool IsInnerByte(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x3F;
}

}  // namespace

std::optional<uint8_t> KeyDecoder::Feed(uint8_t byte) {
  switch (state_) {
    case State::Ground:
      if (byte == Esc) {
        state_ = State::Escape;
        return std::nullopt;
      }
      return byte;

    case State::Escape:
      if (byte == Esc) return std::nullopt;  // ESC ESC [ A: Alt with an arrow key
      if (byte == '[' || byte == 'O') {
        state_ = State::Sequence;
        atSequenceStart_ = byte == '[';
        return std::nullopt;
      }
      state_ = State::Ground;  // ESC x: Alt+x, one key
      return std::nullopt;

    case State::Sequence: {
      bool linuxFKey = atSequenceStart_ && byte == '[';
      atSequenceStart_ = false;
      if (linuxFKey) {
        state_ = State::LinuxFKey;
      } else if (byte == Esc) {
        state_ = State::Escape;  // a broken sequence followed by a new one
      } else if (IsFinalByte(byte)) {
        state_ = State::Ground;
      } else if (!IsInnerByte(byte)) {
        state_ = State::Ground;  // not a control sequence after all: drop it with this byte
      }
      return std::nullopt;
    }

    case State::LinuxFKey:
      state_ = State::Ground;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvane
