#pragma once

// The benchmark's TCP client: pushes a stream through a relay and reads the echo back, or
// times small requests and their echoes. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::bench {

// Connects to 127.0.0.1:port, retrying until the listener is there; -1 when time runs out.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds limit);

struct StreamResult {
  double Seconds = 0;  // from the first byte sent to the last echoed byte received
  std::string Error;   // empty when every byte came back, unchanged and in order
};

// Sends bytes of a fixed pattern while reading the echo back, as fast as the relay goes.
// Fails when the echo differs, the connection ends, or nothing moves for stallLimit.
StreamResult PushAndEcho(int fd, uint64_t bytes, std::chrono::milliseconds stallLimit);

struct RoundTripResult {
  // Per connection, one entry per request: from its send to the last byte of its echo.
  std::vector<std::vector<double>> Micros;
  std::string Error;
};

// Times rounds of requests of size bytes: in each round one request on every connection (in
// an order that turns from round to round), each sent after the previous echo is complete and
// a pause drawn evenly from [pauseMin, pauseMax]. Interleaving the connections exposes them
// all alike to whatever else the machine is doing.
RoundTripResult RoundTrips(const std::vector<int>& fds, size_t size, int rounds,
                           std::chrono::microseconds pauseMin, std::chrono::microseconds pauseMax,
                           std::chrono::milliseconds replyLimit);

}  // namespace quorvane::bench
