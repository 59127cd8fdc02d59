#pragma once

#include <cstdint>

#include "core/bridge_state.h"

namespace quorvane {

// Opens the bridge's IPv4 TCP listener on every local address (0.0.0.0) and the given port,
// with SO_REUSEADDR and a backlog of 1: one client is served, one more may wait. Returns the
// listening socket, or InvalidSocket when the socket cannot be bound or put into listening.
SocketHandle OpenTcpListener(uint16_t port);

// The port a listener is bound to; 0 when it cannot be read.
uint16_t ListenerPort(SocketHandle listener);

// Makes an accept under way on the listener, and every later one, fail at once. Any thread.
void ShutDownTcpListener(SocketHandle listener);

void CloseTcpListener(SocketHandle listener);

}  // namespace quorvane
