#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "console/input_reader.h"
#include "console/printable.h"
#include "console/std_console.h"
#include "console/terminal.h"

namespace quorvane {

namespace {

// Writes all of text, through partial writes and interruptions. Output that cannot be written
// (a closed pipe, a hung-up terminal) is dropped: the console has nowhere else to report it.
void WriteAll(int fd, std::string_view text) {
  // Text that anything in the process left in the C library's buffer goes out first.
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t count = write(fd, text.data(), text.size());
    if (count > 0) {
      text.remove_prefix(static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd output{fd, POLLOUT, 0};
      if (poll(&output, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace

struct StdConsole::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (EndFd >= 0) close(EndFd);
  }

  bool OutIsTerminal = StdoutIsTerminal();
  // Readable once the input is ended on purpose. Without it, a prompt ends only with the input.
  int EndFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex ReadLock;  // one prompt read at a time
  InputReader Input{STDIN_FILENO, EndFd};
};

StdConsole::StdConsole() : impl_(std::make_unique<Impl>()) {}
StdConsole::~StdConsole() = default;

void StdConsole::EndInput() {
  if (impl_->EndFd >= 0) (void)!eventfd_write(impl_->EndFd, 1);
}

void StdConsole::WakeKeyWatch() {
  WakeKeyWait();
}

void StdConsole::Out(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
}

void StdConsole::Err(std::string_view text) {
  WriteAll(STDERR_FILENO, text);
}

void StdConsole::SetTitle(std::string_view title) {
  if (!impl_->OutIsTerminal || !SaveTitleOnce()) return;
  // xterm's "set icon name and window title". The text must not end the sequence early or
  // carry one of its own.
  std::string sequence = "\033]0;";
  sequence += PrintableText(title);
  sequence += '\a';
  Out(sequence);
}

std::optional<std::string> StdConsole::ReadWord() {
  std::lock_guard lock(impl_->ReadLock);
  PromptInputMode lineMode;
  return impl_->Input.ReadWord();
}

std::optional<std::string> StdConsole::ReadChar() {
  std::lock_guard lock(impl_->ReadLock);
  PromptInputMode lineMode;
  return impl_->Input.ReadChar();
}

}  // namespace quorvane
