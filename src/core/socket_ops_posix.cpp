#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/socket_ops.h"

namespace quorvane {

namespace {

// Whether accept failed only for this one connection (a client that gave up while waiting,
// a signal), so the service goes on accepting.
bool IsPassingAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<size_t> SendWithoutWaiting(SocketHandle fd, const void* data, size_t size) {
  for (;;) {
    ssize_t sent = ::send(static_cast<int>(fd), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

void CloseSocket(SocketHandle socket) {
  ::close(static_cast<int>(socket));
}

void ShutdownSocket(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

WakeSignal::WakeSignal() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void WakeSignal::Raise() {
  if (handle_ < 0) return;
  uint64_t one = 1;
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

void WakeSignal::Clear() {
  if (handle_ < 0) return;
  uint64_t count = 0;
  (void)!::read(static_cast<int>(handle_), &count, sizeof count);
}

std::optional<Readiness> WaitForClient(SocketHandle clientFd, SocketHandle wakeHandle,
                                       bool wantWrite, uint64_t timeoutMs) {
  const int fd = static_cast<int>(clientFd);
  const int wakeFd = static_cast<int>(wakeHandle);
  // select cannot watch descriptors at or past FD_SETSIZE.
  if (fd >= FD_SETSIZE || wakeFd >= FD_SETSIZE) return std::nullopt;
  fd_set readSet;
  fd_set writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_SET(fd, &readSet);
  if (wakeFd >= 0) FD_SET(wakeFd, &readSet);
  if (wantWrite) FD_SET(fd, &writeSet);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  int highest = std::max(fd, wakeFd);
  int result = ::select(highest + 1, &readSet, wantWrite ? &writeSet : nullptr, nullptr, &timeout);
  if (result < 0) {
    if (errno == EINTR) return Readiness{};
    return std::nullopt;
  }
  Readiness ready;
  ready.Readable = FD_ISSET(fd, &readSet);
  ready.Writable = wantWrite && FD_ISSET(fd, &writeSet);
  ready.Woken = wakeFd >= 0 && FD_ISSET(wakeFd, &readSet);
  return ready;
}

std::optional<SocketHandle> AcceptClient(SocketHandle listenFd) {
  int fd = ::accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (IsPassingAcceptError(errno)) return InvalidSocket;
    return std::nullopt;
  }
  int noDelay = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return fd;
}

std::ptrdiff_t ReceiveFromClient(SocketHandle fd, void* buffer, size_t size) {
  ssize_t count = ::recv(static_cast<int>(fd), buffer, size, 0);
  if (count < 0 && errno == EINTR) return ReceiveAgain;
  return count < 0 ? 0 : count;
}

}  // namespace quorvane
