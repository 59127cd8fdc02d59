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
  // endFd, when given, ends the input once it becomes readable (even during a read).
  explicit InputReader(int fd, int endFd = -1) : fd_(fd), endFd_(endFd) {}

  // Skips white space (empty lines too) and returns the word up to the next white space.
  std::optional<std::string> ReadWord();
  // Skips white space and returns the next character: one UTF-8 sequence.
  std::optional<std::string> ReadChar();

 private:
  // Next buffered byte, reading more when the buffer is empty; false once the input has ended.
  bool Peek(char& byte);
  bool Fill();

  int fd_;
  int endFd_;
  std::string buffer_;
  size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace quorvane
