/*
 * Gives tests IPv4 loopback sockets on Winsock: TCP listening and connecting, bounded waits,
 * single transfers and UDP receiving. Sockets are created through NewSocket, which sees to Winsock
 * first, and the calls then convert the portable handle back to a SOCKET. Winsock's int lengths
 * and SOCKET_ERROR are mapped to size_t arguments and -1 results, so callers need no Windows
 * types.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "core/winsock_session.h"
#include "support/test_sockets.h"

namespace quorvane::testing {

namespace {

SOCKET AsSocket(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

OwnedSocket NewSocket(int type, int protocol) {
  // Must come before the socket call, which fails with WSANOTINITIALISED while Winsock has not
  // been started.
  EnsureWinsock();
  SOCKET socket = ::socket(AF_INET, type, protocol);
  if (socket == INVALID_SOCKET) return {};
  return OwnedSocket(static_cast<SocketHandle>(socket));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The port a socket is bound to; 0 when it cannot be read.
uint16_t BoundPort(SOCKET socket) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Winsock takes lengths as int. A plain cast of 3000000000 would turn negative; this gives
// 2147483647 instead, so one call moves at most that much and the caller must go by the returned
// count.
int ClampToInt(size_t size) {
  return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

}  // namespace

OwnedSocket ListenOnLoopback(uint16_t& port) {
  OwnedSocket listener = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!listener.Valid()) return {};
  // Port 0 lets the system choose a free port, so tests running side by side do not compete for a
  // fixed one.
  sockaddr_in address = Loopback(0);
  if (::bind(AsSocket(listener.Get()), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(AsSocket(listener.Get()), 1) != 0) {
    return {};
  }
  // Read back after bind, when the number exists. On a failed lookup the caller's port is 0; on an
  // earlier failure it keeps its old value.
  port = BoundPort(AsSocket(listener.Get()));
  if (port == 0) return {};
  return listener;
}

OwnedSocket ConnectToLoopback(uint16_t port, int receiveBuffer) {
  OwnedSocket client = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!client.Valid()) return {};
  // Applied before connect so that the handshake already reflects the size; the result is not
  // checked, so a refused size leaves the connection usable with the default one.
  if (receiveBuffer > 0) {
    ::setsockopt(AsSocket(client.Get()), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  }
  sockaddr_in address = Loopback(port);
  if (::connect(AsSocket(client.Get()), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    return {};
  }
  return client;
}

bool SetSendBuffer(SocketHandle socket, int bytes) {
  return ::setsockopt(AsSocket(socket), SOL_SOCKET, SO_SNDBUF,
                      reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

void LimitSendWait(SocketHandle socket, std::chrono::milliseconds limit) {
  // Windows expects this option as a DWORD of milliseconds, not a timeval, so 1500 ms is passed as
  // 1500. Zero means no timeout.
  DWORD wait = static_cast<DWORD>(limit.count());
  ::setsockopt(AsSocket(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait),
               sizeof wait);
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  // A Windows fd_set is a list of handles rather than a bit mask, so a large handle value does no
  // harm here.
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(AsSocket(socket), &readSet);
  timeval timeout{};
  // 2500 ms becomes 2 s and 500000 us. Select returns 0 when this runs out and SOCKET_ERROR on
  // failure; both make the result false. A closed connection counts as readable.
  timeout.tv_sec = static_cast<long>(limit.count() / 1000);
  timeout.tv_usec = static_cast<long>(limit.count() % 1000 * 1000);
  // The first argument is ignored on Windows.
  return ::select(0, &readSet, nullptr, nullptr, &timeout) == 1;
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, size_t size) {
  int got = ::recv(AsSocket(socket), buffer, ClampToInt(size), 0);
  // 0 passes through unchanged: on a stream it marks the peer's orderly close. The reason for a -1
  // is in WSAGetLastError, not errno.
  return got == SOCKET_ERROR ? -1 : got;
}

std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size) {
  // No flag is needed against SIGPIPE, which Windows does not raise; a broken connection shows up
  // as SOCKET_ERROR.
  int sent = ::send(AsSocket(socket), data, ClampToInt(size), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

std::vector<std::string> AcceptErrorsAfterShutDown() {
  // Winsock cannot shut a listener down; ShutDownTcpListener closes it. An accept that comes
  // later finds no socket behind the handle (as does the retry after an accept under way that
  // Windows interrupts, WSAEINTR); Wine fails the accept under way as aborted instead.
  return {std::system_category().message(WSAENOTSOCK),
          std::system_category().message(WSA_OPERATION_ABORTED)};
}

UdpReceiver::UdpReceiver() : socket_(NewSocket(SOCK_DGRAM, IPPROTO_UDP)) {
  if (!socket_.Valid()) return;
  sockaddr_in address = Loopback(0);
  if (::bind(AsSocket(socket_.Get()), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
    // Leaves port_ as it was initialised, since no port has been bound.
    return;
  }
  port_ = BoundPort(AsSocket(socket_.Get()));
}

std::optional<Datagram> UdpReceiver::Receive(std::chrono::milliseconds limit) {
  if (!Valid() || !WaitReadable(socket_.Get(), limit)) return std::nullopt;
  // Exceeds the 65507 bytes a UDP datagram can carry over IPv4. Winsock would fail a datagram too
  // long for the buffer with WSAEMSGSIZE, and it would be lost.
  char buffer[65536];
  sockaddr_in from{};
  int fromSize = sizeof from;
  int got = ::recvfrom(AsSocket(socket_.Get()), buffer, sizeof buffer, 0,
                       reinterpret_cast<sockaddr*>(&from), &fromSize);
  if (got == SOCKET_ERROR) return std::nullopt;
  // The explicit length keeps zero bytes in the payload and lets an empty datagram through as an
  // empty string.
  return Datagram{std::string(buffer, static_cast<size_t>(got)), ntohs(from.sin_port)};
}

}  // namespace quorvane::testing
