/*
 * Serves client connections with Linux socket calls that do not wait, so that WaitForClient, built
 * on poll, is where a relaying thread sleeps. Accepted sockets stay in blocking mode; each send
 * and receive passes MSG_DONTWAIT instead. Errors are sorted for the caller into try again,
 * nothing possible now and connection over. An eventfd lets another thread interrupt the wait.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "core/socket_ops.h"

namespace quorvane {

namespace {

// Whether accept failed only for this one connection (a client that gave up while waiting,
// a signal), so the service goes on accepting.
bool IsPassingAcceptError(int error) {
  // Linux also reports network errors already pending on the new connection through accept, so
  // these codes do not mean that the listener is broken.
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

// Whether accept failed because the system is short of descriptors or memory for now.
bool IsShortageAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::optional<size_t> SendPiecesWithoutWaiting(SocketHandle fd, std::span<const SendPiece> pieces) {
  // A client channel gathers at most its backlog and one notification.
  constexpr size_t MaxPieces = 8;
  iovec vector[MaxPieces];
  // Pieces past the eighth are not sent, and the returned count leaves them out. With pieces of
  // 100 and 20 bytes, a return of 110 means the first went whole and 10 bytes of the second are
  // still to send.
  size_t count = std::min(pieces.size(), MaxPieces);
  for (size_t i = 0; i < count; ++i) {
    vector[i].iov_base = const_cast<void*>(pieces[i].Data);
    vector[i].iov_len = pieces[i].Size;
  }
  msghdr message{};
  message.msg_iov = vector;
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error, and so nullopt, instead of a SIGPIPE for
    // the process.
    ssize_t sent = ::sendmsg(static_cast<int>(fd), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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

void EndGracefully(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  (void)::shutdown(fd, SHUT_WR);
  uint8_t discard[4096];
  // Ends at the end of the stream, on an error or when nothing is queued; bytes still on their way
  // are not waited for.
  while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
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
  // One read takes the whole counter: after three Raises it returns 3 and leaves 0, so a single
  // Clear undoes them all.
  uint64_t count = 0;
  (void)!::read(static_cast<int>(handle_), &count, sizeof count);
}

std::optional<Readiness> WaitForClient(SocketHandle clientFd, SocketHandle wakeHandle,
                                       bool wantWrite, uint64_t timeoutMs) {
  const int fd = static_cast<int>(clientFd);
  const int wakeFd = static_cast<int>(wakeHandle);
  pollfd watched[2] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                       {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  // Without the cap, a timeout above INT_MAX could turn negative in the cast, which poll takes as
  // waiting forever.
  int result = ::poll(watched, count, static_cast<int>(std::min<uint64_t>(timeoutMs, INT_MAX)));
  if (result < 0) {
    if (errno == EINTR) return Readiness{};
    return std::nullopt;
  }
  // The descriptor is not open. Reporting it as merely not ready would make the caller's loop
  // spin, since poll returns at once each time.
  if ((watched[0].revents & POLLNVAL) != 0) return std::nullopt;
  // A hang-up or an error on the client counts as readable: the read that follows reports it.
  Readiness ready;
  ready.Readable = (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready.Writable = wantWrite && (watched[0].revents & POLLOUT) != 0;
  ready.Woken = count == 2 && (watched[1].revents & POLLIN) != 0;
  return ready;
}

AcceptResult AcceptClient(SocketHandle listenFd) {
  AcceptResult result;
  int fd = ::accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // Saved first, because later calls may overwrite errno.
    int error = errno;
    if (IsPassingAcceptError(error)) {
      result.Result = AcceptResult::Outcome::Passing;
    } else {
      result.Result = IsShortageAcceptError(error) ? AcceptResult::Outcome::Shortage
                                                   : AcceptResult::Outcome::Failed;
      result.Reason = std::generic_category().message(error);
    }
    return result;
  }
  // Small gadget notifications go out at once instead of being held back to be merged with later
  // ones.
  int noDelay = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  result.Result = AcceptResult::Outcome::Accepted;
  result.Socket = fd;
  return result;
}

std::ptrdiff_t ReceiveFromClient(SocketHandle fd, void* buffer, size_t size) {
  ssize_t count = ::recv(static_cast<int>(fd), buffer, size, MSG_DONTWAIT);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return ReceiveAgain;
  }
  // A hard error such as ECONNRESET looks like an orderly close. size must be above 0, or an empty
  // read would look like one too.
  return count < 0 ? 0 : count;
}

}  // namespace quorvane
