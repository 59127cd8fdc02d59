#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "console/input_reader.h"

namespace quorvane {

bool InputReader::Fill() {
  if (ended_) return false;
  buffer_.erase(0, position_);
  position_ = 0;
  char chunk[4096];
  // No descriptor at all: poll would skip it and wait forever.
  for (; fd_ >= 0;) {
    // Waits for input, or for the input to be ended on purpose; a read then takes what is
    // there (or reports the end or the error that woke the wait).
    pollfd waits[2] = {{fd_, POLLIN, 0}, {endFd_, POLLIN, 0}};
    int ready = poll(waits, endFd_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[0].revents & POLLNVAL) != 0) break;
    if (endFd_ >= 0 && (waits[1].revents & POLLIN) != 0) break;
    ssize_t count = read(fd_, chunk, sizeof chunk);
    if (count > 0) {
      buffer_.append(chunk, static_cast<size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    // A non-blocking descriptor woken for nothing: wait again.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;  // end of input, or an error that will not go away
  }
  ended_ = true;
  return false;
}

}  // namespace quorvane
