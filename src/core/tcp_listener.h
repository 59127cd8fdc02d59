#pragma once

#include <cstdint>

namespace quorvane {

// Opens the bridge's IPv4 TCP listener on every local address (0.0.0.0) and the given port,
// with SO_REUSEADDR and a backlog of 1: one client is served, one more may wait. Returns the
// listening descriptor, or -1 when the socket cannot be bound or put into listening.
int OpenTcpListener(uint16_t port);

// The port a listener is bound to; 0 when it cannot be read.
uint16_t ListenerPort(int fd);

// Makes an accept under way on the listener, and every later one, fail at once. Any thread.
void ShutDownTcpListener(int fd);

void CloseTcpListener(int fd);

}  // namespace quorvane
