/*
 * Splits buffered input into words and characters. Both reads look at the next byte through Peek,
 * which calls Fill only when the buffer is used up, and a byte counts as taken once position_
 * moves past it.
 */
#include "console/input_reader.h"

namespace quorvane {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes of the UTF-8 sequence that begins with lead (1 for anything that begins none).
size_t SequenceLength(char lead) {
  auto byte = static_cast<unsigned char>(lead);
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 1;
}

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool InputReader::Peek(char& byte) {
  if (position_ == buffer_.size() && !Fill()) return false;
  byte = buffer_[position_];
  return true;
}

std::optional<std::string> InputReader::ReadWord() {
  char c = 0;
  do {
    if (!Peek(c)) return std::nullopt;
    if (IsSpace(c)) ++position_;
  } while (IsSpace(c));
  std::string word;
  while (Peek(c) && !IsSpace(c)) {
    // Checked before appending: a word of exactly MaxWordBytes is still returned, one byte more
    // discards it.
    if (word.size() == MaxWordBytes) {
      DiscardRestOfLine();
      return std::string();
    }
    word += c;
    ++position_;
  }
  return word;
}

void InputReader::DiscardRestOfLine() {
  char c = 0;
  while (Peek(c)) {
    ++position_;
    if (c == '\n') return;
  }
}

std::optional<std::string> InputReader::ReadChar() {
  char c = 0;
  do {
    if (!Peek(c)) return std::nullopt;
    ++position_;
  } while (IsSpace(c));
  std::string character(1, c);
  size_t length = SequenceLength(c);
  // A byte that continues nothing stays for the next read: E2 82 followed by 'A' gives the two
  // bytes and keeps the 'A'.
  while (character.size() < length && Peek(c) && IsContinuation(c)) {
    character += c;
    ++position_;
  }
  return character;
}

}  // namespace quorvane
