/*
 * Opens an IPv4 UDP socket that may broadcast and sends single datagrams on it through POSIX
 * calls; the caller keeps the handle and closes it.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "beacon/broadcast_socket.h"

namespace quorvane {

SocketHandle OpenBroadcastSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return InvalidSocket;
  int on = 1;
  // Without SO_BROADCAST the kernel refuses sends to broadcast addresses with EACCES.
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return fd;
}

void SendDatagram(SocketHandle socket, std::string_view bytes, const DatagramDestination& to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Network byte order: port 55555 (0xD903) must lie in memory as D9 03, whatever the CPU's order.
  address.sin_port = htons(to.Port);
  address.sin_addr.s_addr = htonl(to.Address);
  (void)sendto(static_cast<int>(socket), bytes.data(), bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&address), sizeof address);
}

}  // namespace quorvane
