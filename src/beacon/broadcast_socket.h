#pragma once

// The system calls of the UDP broadcast sender: broadcast_socket_posix.cpp and
// broadcast_socket_win32.cpp implement them, and the build links the one for its system.

#include <string_view>

#include "beacon/datagram_sender.h"
#include "core/bridge_state.h"

namespace quorvane {

// A new IPv4 UDP socket with broadcasting allowed (on POSIX systems closed on exec), never
// bound. InvalidSocket when the system gave none (descriptors exhausted, say).
SocketHandle OpenBroadcastSocket();

// Sends bytes as one datagram to the destination. Errors are not reported: they are expected
// and harmless (no route for the limited broadcast when only loopback is up, say), and the
// beacon's next cycle tries again.
void SendDatagram(SocketHandle socket, std::string_view bytes, const DatagramDestination& to);

}  // namespace quorvane
