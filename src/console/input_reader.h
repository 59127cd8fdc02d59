#pragma once

#include <optional>
#include <string>

namespace quorvane {

// Typed answers read from a file descriptor (standard input for the real console): words and
// characters separated by white space, through a buffer whose leftover stays for later reads.
// Once the input has ended or failed, every read returns nothing; no read ever spins.
// Used by one prompt at a time; not thread-safe.
class InputReader {
 public:
  // The longest word a read returns; no prompt's answer comes near it.
  static constexpr size_t MaxWordBytes = 4096;

  // endFd, when given, ends the input once it becomes readable (even during a read).
  explicit InputReader(int fd, int endFd = -1) : fd_(fd), endFd_(endFd) {}

  // Skips white space (empty lines too) and returns the word up to the next white space. A
  // longer word than MaxWordBytes is not kept: the rest of its line is discarded and the read
  // returns an empty word, which no prompt takes as an answer.
  std::optional<std::string> ReadWord();
  // Skips white space and returns the next character: one UTF-8 sequence.
  std::optional<std::string> ReadChar();

 private:
  // Next buffered byte, reading more when the buffer is empty; false once the input has ended.
  bool Peek(char& byte);
  bool Fill();
  // Skips the rest of the current line, its line end included.
  void DiscardRestOfLine();

  int fd_;
  int endFd_;
  std::string buffer_;
  size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace quorvane
