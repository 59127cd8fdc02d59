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
  for (;;) {
    ssize_t count = read(fd_, chunk, sizeof chunk);
    if (count > 0) {
      buffer_.append(chunk, static_cast<size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor: wait until there is something to read.
      pollfd input{fd_, POLLIN, 0};
      if (poll(&input, 1, -1) >= 0 || errno == EINTR) continue;
    }
    ended_ = true;  // end of input, or an error that will not go away
    return false;
  }
}

}  // namespace quorvane
