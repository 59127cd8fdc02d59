/*
 * Gives tests IPv4 loopback sockets on POSIX calls: a TCP listener and client, bounded waits,
 * single transfers, and a UDP receiver. The kernel picks the ports, so a bind to port 0 is
 * followed by a lookup of the number, which the listener hands back for ConnectToLoopback.
 * Failures are reported through return values: an empty socket, false, a negative count or
 * nullopt.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "support/test_sockets.h"

namespace quorvane::testing {

namespace {

int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The port a socket is bound to; 0 when it cannot be read.
uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

OwnedSocket ListenOnLoopback(uint16_t& port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the test process executes, where a leftover
  // copy would hold the port open.
  OwnedSocket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) return {};
  sockaddr_in address = Loopback(0);
  if (::bind(Fd(listener.Get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Fd(listener.Get()), 1) != 0) {
    return {};
  }
  // Known only after bind. The caller's port becomes 0 if the lookup fails and stays untouched if
  // an earlier step did.
  port = BoundPort(Fd(listener.Get()));
  if (port == 0) return {};
  return listener;
}

OwnedSocket ConnectToLoopback(uint16_t port, int receiveBuffer) {
  OwnedSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.Valid()) return {};
  // Set before connect, because TCP settles its window scaling in the handshake. Zero or less
  // keeps the system's default size.
  if (receiveBuffer > 0) {
    ::setsockopt(Fd(client.Get()), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address = Loopback(port);
  if (::connect(Fd(client.Get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return client;
}

bool SetSendBuffer(SocketHandle socket, int bytes) {
  return ::setsockopt(Fd(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

void LimitSendWait(SocketHandle socket, std::chrono::milliseconds limit) {
  timeval wait{};
  // Split so that tv_usec stays below a million: 1500 ms gives 1 s and 500000 us. A zero limit
  // means no timeout at all.
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  pollfd ready{Fd(socket), POLLIN, 0};
  // Clamped because poll takes an int; a negative limit waits without end.
  int timeout = static_cast<int>(std::min<long long>(limit.count(), INT_MAX));
  for (;;) {
    int result = ::poll(&ready, 1, timeout);
    if (result < 0 && errno == EINTR) continue;
    // A hang-up or error also counts as ready, so true promises only that a receive will not
    // block, not that it yields data.
    return result == 1;
  }
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::recv(Fd(socket), buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the peer closed its side in order (or size was 0); on -1, errno holds the reason.
    return got;
  }
}

std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test process;
    // this way it returns -1 with EPIPE. The count may be less than size.
    ssize_t sent = ::send(Fd(socket), data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent;
  }
}

std::vector<std::string> AcceptErrorsAfterShutDown() {
  // Linux fails an accept on a listener that was shut down with EINVAL, whether the accept was
  // under way or came later.
  return {std::generic_category().message(EINVAL)};
}

UdpReceiver::UdpReceiver() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (!socket_.Valid()) return;
  sockaddr_in address = Loopback(0);
  if (::bind(Fd(socket_.Get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  port_ = BoundPort(Fd(socket_.Get()));
}

std::optional<Datagram> UdpReceiver::Receive(std::chrono::milliseconds limit) {
  if (!Valid() || !WaitReadable(socket_.Get(), limit)) return std::nullopt;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  char buffer[65536];
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  ssize_t got = ::recvfrom(Fd(socket_.Get()), buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromSize);
  // Only negative is failure: an empty datagram gives 0 and comes back as a Datagram with empty
  // text.
  if (got < 0) return std::nullopt;
  return Datagram{std::string(buffer, static_cast<size_t>(got)), ntohs(from.sin_port)};
}

}  // namespace quorvane::testing
