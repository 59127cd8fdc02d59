#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/tcp_listener.h"

namespace quorvane {

SocketHandle OpenTcpListener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return InvalidSocket;
  int reuse = 1;
  // Lets a restarted bridge take its port back at once, while old connections are in TIME_WAIT.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return InvalidSocket;
  }
  return fd;
}

uint16_t ListenerPort(SocketHandle listener) {
  const int fd = static_cast<int>(listener);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void ShutDownTcpListener(SocketHandle listener) {
  // On Linux, shutting a listening socket down wakes a blocked accept with EINVAL.
  (void)::shutdown(static_cast<int>(listener), SHUT_RDWR);
}

void CloseTcpListener(SocketHandle listener) {
  ::close(static_cast<int>(listener));
}

}  // namespace quorvane
