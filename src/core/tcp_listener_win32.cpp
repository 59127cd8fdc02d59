#include <winsock2.h>

#include "core/tcp_listener.h"
#include "core/winsock_session.h"

namespace quorvane {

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

}  // namespace quorvane
