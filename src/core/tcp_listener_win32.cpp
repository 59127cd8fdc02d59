#include <winsock2.h>

#include <mutex>
#include <set>

#include "core/tcp_listener.h"
#include "core/winsock_session.h"

namespace quorvane {

namespace {

std::mutex& ShutDownLock() {
  static std::mutex lock;
  return lock;
}

// Listeners closed by ShutDownTcpListener; guarded by ShutDownLock.
std::set<SocketHandle>& ShutDown() {
  static std::set<SocketHandle> listeners;
  return listeners;
}

}  // namespace

SocketHandle OpenTcpListener(uint16_t port) {
  EnsureWinsock();
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return InvalidSocket;
  // Not inherited by processes the bridge might start.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(listener), HANDLE_FLAG_INHERIT, 0);
  // Windows' SO_REUSEADDR would let this socket share a port another program listens on (and
  // let a second bridge start on the same port, each taking some of the clients). Exclusive
  // use instead: a port in use makes bind fail, as on Linux.
  BOOL exclusive = TRUE;
  (void)::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    ::closesocket(listener);
    return InvalidSocket;
  }
  return static_cast<SocketHandle>(listener);
}

uint16_t ListenerPort(SocketHandle listener) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &size) !=
      0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// Winsock has no shutdown of a listening socket; closing it is what wakes a blocked accept.
// The handle is then gone, so CloseTcpListener leaves alone one that was shut down.
void ShutDownTcpListener(SocketHandle listener) {
  std::lock_guard lock(ShutDownLock());
  if (ShutDown().insert(listener).second) ::closesocket(static_cast<SOCKET>(listener));
}

void CloseTcpListener(SocketHandle listener) {
  std::lock_guard lock(ShutDownLock());
  if (ShutDown().erase(listener) == 0) ::closesocket(static_cast<SOCKET>(listener));
}

}  // namespace quorvane
