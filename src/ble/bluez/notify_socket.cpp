#include "ble/bluez/notify_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "ble/bluez/thread_reaper.h"
#include "ble/platform_error.h"

namespace quorvane::ble::bluez {

namespace {

// Larger than any attribute value (512 bytes), so no notification is ever cut short.
constexpr size_t ReceiveBuffer = 4096;

}  // namespace

NotifySocket::NotifySocket(int fd, ValueHandler onValue, HangUpHandler onHangUp)
    : fd_(fd), onValue_(std::move(onValue)), onHangUp_(std::move(onHangUp)) {
  // The descriptor comes from the D-Bus library's copy of the one in the reply, made without
  // close-on-exec; it stays in this process.
  (void)fcntl(fd_, F_SETFD, FD_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int err = errno;
    close(fd_);
    ThrowPlatformError(ErrorCodes::FromErrno(err));
  }
  try {
    reader_ = std::thread(&NotifySocket::Run, this);
  } catch (const std::system_error& error) {
    close(wake_);
    close(fd_);
    ThrowPlatformError(ErrorCodes::FromErrno(error.code().value()));
  }
}

NotifySocket::~NotifySocket() {
  released_->store(true);
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  if (reader_.get_id() == std::this_thread::get_id()) {
    // Dropped by its own handler: the thread ends after this returns, touching nothing of this
    // object, and the reaper joins it.
    HandOverToReaper(std::move(reader_));
  } else {
    reader_.join();
  }
  close(wake_);
  close(fd_);  // hands the subscription back to BlueZ
}

bool NotifySocket::HungUp() const {
  if (hungUp_) return true;
  pollfd state{fd_, 0, 0};
  return poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

NotifySocket::Received NotifySocket::ReceiveOne(std::vector<uint8_t>& buffer, size_t& length,
                                                bool hangUp) {
  for (;;) {
    ssize_t count = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A zero-length datagram is an empty notification; at the end of the stream recv also
    // returns 0, and the socket then says it has hung up (checked again here: it may have hung
    // up meanwhile). An empty notification right before the end reads as the end.
    if (count > 0 || (count == 0 && !hangUp && !HungUp())) {
      length = static_cast<size_t>(count);
      return Received::Value;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Empty;
    return Received::End;  // end of stream, or the socket failed
  }
}

void NotifySocket::Run() {
  pthread_setname_np(pthread_self(), "ble-notify");
  // Each datagram is passed on once the next one has been asked for, so that the handler
  // learns whether another follows at once (it then sends the run to the client in one go).
  const std::shared_ptr<std::atomic<bool>> released = released_;
  std::vector<uint8_t> current(ReceiveBuffer);
  std::vector<uint8_t> next(ReceiveBuffer);
  pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  bool ended = false;
  while (!ended) {
    int ready = poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: nothing more will come through here
    }
    if (watched[1].revents != 0) return;  // the owner is letting the socket go
    const bool hangUp = (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // Every datagram queued before the hang-up is still delivered, in order.
    size_t length = 0;
    Received got = ReceiveOne(current, length, hangUp);
    while (got == Received::Value) {
      size_t nextLength = 0;
      Received after = ReceiveOne(next, nextLength, hangUp);
      onValue_(std::span<const uint8_t>(current.data(), length), after == Received::Value);
      if (released->load()) return;  // the handler let the object go: touch nothing of it
      current.swap(next);
      length = nextLength;
      got = after;
    }
    ended = got == Received::End || hangUp;
  }
  hungUp_ = true;
  if (onHangUp_) onHangUp_(*this);
}

bool NotifySocket::WaitUnlessReleased(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd released{wake_, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    int ready = poll(&released, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace quorvane::ble::bluez
