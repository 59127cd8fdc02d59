#include "ble/bluez/write_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ble/bluez/dbus_error.h"
#include "core/clock.h"

namespace quorvane::ble::bluez {

namespace {

// True once the socket can take a datagram, or has something to report (the next send says
// what); false when the deadline passed first.
bool WaitWritable(int fd, Clock::TimePoint deadline) {
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SystemClock().Now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

}  // namespace

WriteSocket::WriteSocket(int fd, uint16_t mtu) : fd_(fd), mtu_(mtu) {
  // The descriptor comes from the D-Bus library's copy of the one in the reply, made without
  // close-on-exec; it stays in this process.
  if (fd_ >= 0) (void)fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

WriteSocket::~WriteSocket() {
  if (fd_ >= 0) close(fd_);  // hands the characteristic back to BlueZ
}

void WriteSocket::Send(std::span<const uint8_t> value, std::chrono::milliseconds timeout) {
  auto deadline = SystemClock().Deadline(timeout);
  while (true) {
    if (send(fd_, value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // BlueZ has not taken the earlier writes yet: wait for room, within the write's bound.
      if (WaitWritable(fd_, deadline)) continue;
      ThrowBackendError(ErrorCodes::Timeout, "The gadget did not take the write in time");
    }
    close(fd_);
    fd_ = -1;
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
      ThrowBackendError(ErrorCodes::DeviceNotConnected,
                        "BlueZ closed the write socket: the link to the gadget is gone");
    }
    ThrowPlatformError(ErrorCodes::FromErrno(err));
  }
}

}  // namespace quorvane::ble::bluez
