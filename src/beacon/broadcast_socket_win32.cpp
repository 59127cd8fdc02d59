/*
 * Opens the broadcasting UDP socket and sends datagrams on it through Winsock, converting between
 * SOCKET and SocketHandle.
 */
#include <winsock2.h>

#include "beacon/broadcast_socket.h"
#include "core/winsock_session.h"

namespace quorvane {

SocketHandle OpenBroadcastSocket() {
  // Winsock refuses socket calls until WSAStartup has run in the process, so this comes first.
  EnsureWinsock();
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return InvalidSocket;
  BOOL on = TRUE;
  // Without SO_BROADCAST sends to broadcast addresses are refused.
  (void)setsockopt(socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<SocketHandle>(socket);
}

void SendDatagram(SocketHandle socket, std::string_view bytes, const DatagramDestination& to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.Port);
  // The loopback broadcast 0x7FFFFFFF becomes the bytes 7F FF FF FF, that is 127.255.255.255.
  address.sin_addr.s_addr = htonl(to.Address);
  (void)sendto(static_cast<SOCKET>(socket), bytes.data(), static_cast<int>(bytes.size()), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace quorvane
