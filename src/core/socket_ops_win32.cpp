#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <system_error>

#include "core/socket_ops.h"
#include "core/winsock_session.h"

namespace quorvane {

namespace {

SOCKET AsSocket(SocketHandle handle) {
  return static_cast<SOCKET>(handle);
}

void SetNonBlocking(SOCKET socket) {
  u_long on = 1;
  (void)::ioctlsocket(socket, FIONBIO, &on);
}

// Whether accept failed only for this one connection (a client that gave up while waiting),
// so the service goes on accepting.
bool IsPassingAcceptError(int error) {
  switch (error) {
    case WSAEINTR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEWOULDBLOCK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<size_t> SendPiecesWithoutWaiting(SocketHandle socket,
                                               std::span<const SendPiece> pieces) {
  // A client channel gathers at most its backlog and one notification.
  constexpr size_t MaxPieces = 8;
  WSABUF buffers[MaxPieces];
  const size_t count = std::min(pieces.size(), MaxPieces);
  for (size_t i = 0; i < count; ++i) {
    buffers[i].buf = static_cast<char*>(const_cast<void*>(pieces[i].Data));
    buffers[i].len = static_cast<ULONG>(std::min<size_t>(pieces[i].Size, 1u << 30));
  }
  // The client socket is non-blocking (AcceptClient), so WSASend takes what fits and returns.
  DWORD sent = 0;
  if (::WSASend(AsSocket(socket), buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) ==
      0) {
    return static_cast<size_t>(sent);
  }
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return 0;
  return std::nullopt;
}

void CloseSocket(SocketHandle socket) {
  ::closesocket(AsSocket(socket));
}

void ShutdownSocket(SocketHandle socket) {
  ::shutdown(AsSocket(socket), SD_BOTH);
}

void EndGracefully(SocketHandle socket) {
  (void)::shutdown(AsSocket(socket), SD_SEND);
  // The client socket is non-blocking (AcceptClient): the reads end when nothing is left.
  char discard[4096];
  while (::recv(AsSocket(socket), discard, sizeof discard, 0) > 0) {
  }
}

// select on Windows watches sockets only: the wake-up is a UDP socket on 127.0.0.1 that is
// connected to itself, so a datagram it sends makes it readable.
WakeSignal::WakeSignal() {
  EnsureWinsock();
  SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (::bind(wake, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(wake, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(wake, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::closesocket(wake);
    return;
  }
  SetNonBlocking(wake);
  handle_ = static_cast<SocketHandle>(wake);
}

WakeSignal::~WakeSignal() {
  if (handle_ != InvalidSocket) ::closesocket(AsSocket(handle_));
}

void WakeSignal::Raise() {
  if (handle_ == InvalidSocket) return;
  const char one = 1;
  // A full queue fails the send, and is readable anyway.
  (void)::send(AsSocket(handle_), &one, 1, 0);
}

void WakeSignal::Clear() {
  if (handle_ == InvalidSocket) return;
  char discard[64];
  while (::recv(AsSocket(handle_), discard, sizeof discard, 0) > 0) {
  }
}

std::optional<Readiness> WaitForClient(SocketHandle fd, SocketHandle wakeFd, bool wantWrite,
                                       uint64_t timeoutMs) {
  fd_set readSet;
  fd_set writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_SET(AsSocket(fd), &readSet);
  if (wakeFd != InvalidSocket) FD_SET(AsSocket(wakeFd), &readSet);
  if (wantWrite) FD_SET(AsSocket(fd), &writeSet);
  timeval timeout{};
  timeout.tv_sec = static_cast<long>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
  // The first argument is ignored on Windows.
  int result = ::select(0, &readSet, wantWrite ? &writeSet : nullptr, nullptr, &timeout);
  if (result == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return Readiness{};
    return std::nullopt;
  }
  Readiness ready;
  ready.Readable = FD_ISSET(AsSocket(fd), &readSet) != 0;
  ready.Writable = wantWrite && FD_ISSET(AsSocket(fd), &writeSet) != 0;
  ready.Woken = wakeFd != InvalidSocket && FD_ISSET(AsSocket(wakeFd), &readSet) != 0;
  return ready;
}

AcceptResult AcceptClient(SocketHandle listenFd) {
  AcceptResult result;
  SOCKET client = ::accept(AsSocket(listenFd), nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    int error = WSAGetLastError();
    if (IsPassingAcceptError(error)) {
      result.Result = AcceptResult::Outcome::Passing;
    } else {
      result.Result = error == WSAEMFILE || error == WSAENOBUFS ? AcceptResult::Outcome::Shortage
                                                                : AcceptResult::Outcome::Failed;
      result.Reason = std::system_category().message(error);
    }
    return result;
  }
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
  BOOL noDelay = TRUE;
  (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                     sizeof noDelay);
  SetNonBlocking(client);
  result.Result = AcceptResult::Outcome::Accepted;
  result.Socket = static_cast<SocketHandle>(client);
  return result;
}

std::ptrdiff_t ReceiveFromClient(SocketHandle fd, void* buffer, size_t size) {
  int count = ::recv(AsSocket(fd), static_cast<char*>(buffer), static_cast<int>(size), 0);
  if (count >= 0) return count;
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return ReceiveAgain;
  return 0;
}

}  // namespace quorvane
