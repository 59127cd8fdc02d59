#pragma once

// Sockets for the tests, one interface on every system: a loopback listener and clients, a
// connected pair whose one end is a client socket as the bridge holds it, reads with a time
// limit and a UDP receiver. test_sockets_posix.cpp and test_sockets_win32.cpp implement the
// system calls, test_sockets.cpp what is built on them. Everything stays on 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge_state.h"

namespace quorvane::testing {

// 127.0.0.1 in host byte order, as DatagramDestination takes it.
inline constexpr uint32_t LoopbackAddress = 0x7F000001u;

// An owned socket, closed when it goes.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SocketHandle socket) : socket_(socket) {}
  OwnedSocket(OwnedSocket&& other) noexcept
      : socket_(std::exchange(other.socket_, InvalidSocket)) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    Reset(std::exchange(other.socket_, InvalidSocket));
    return *this;
  }
  ~OwnedSocket() { Reset(); }
  SocketHandle Get() const { return socket_; }
  bool Valid() const { return socket_ != InvalidSocket; }
  SocketHandle Release() { return std::exchange(socket_, InvalidSocket); }
  void Reset(SocketHandle socket = InvalidSocket);

 private:
  SocketHandle socket_ = InvalidSocket;
};

// A listener on 127.0.0.1 with a port of the system's choosing and a backlog of 1.
OwnedSocket ListenOnLoopback(uint16_t& port);

// A client connected to 127.0.0.1:port; receiveBuffer > 0 shrinks its receive buffer first.
OwnedSocket ConnectToLoopback(uint16_t port, int receiveBuffer = 0);

// Two ends of one loopback TCP connection. Bridge is the accepted end exactly as the client
// service hands it to the client channel (AcceptClient); the test reads and writes Peer.
struct SocketPair {
  OwnedSocket Bridge;
  OwnedSocket Peer;
};
// Both ends invalid when the connection could not be made. peerReceiveBuffer > 0 shrinks the
// peer's receive buffer, so that a reader that does not keep up shows within a few kilobytes.
SocketPair ConnectedPair(int peerReceiveBuffer = 0);

// Shrinks (or grows) the socket's send buffer; false when the system refuses.
bool SetSendBuffer(SocketHandle socket, int bytes);

// A send on the socket that blocks gives up after limit instead of waiting forever.
void LimitSendWait(SocketHandle socket, std::chrono::milliseconds limit);

// Whether the socket (or, on Linux, any descriptor) becomes readable within limit: data, an
// end of stream or an error. A zero limit looks without waiting.
bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit);
inline bool IsReadable(SocketHandle socket) {
  return WaitReadable(socket, std::chrono::milliseconds(0));
}

// One receive of up to size bytes: the count, 0 at the end of the stream, negative on an error
// (a reset connection). Blocks on a blocking socket with nothing queued.
std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, size_t size);

// One send of up to size bytes: the count sent, negative on an error. Never raises SIGPIPE.
std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size);

bool SendAll(SocketHandle socket, const std::string& bytes);

// Reads until count bytes have come, the peer closed, or the time limit passed.
std::string ReceiveUpTo(SocketHandle socket, size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whatever has arrived by now, without waiting.
std::string ReceiveAvailable(SocketHandle socket);

// How a connection's incoming stream ended.
enum class StreamEnd {
  Orderly,    // the peer closed or shut down its sending side: reads return end of stream
  Reset,      // a read failed (the connection was reset)
  StillOpen,  // neither within the time limit
};
// Reads and discards whatever is queued until the stream ends; waits at most limit.
StreamEnd ReadToEnd(SocketHandle socket,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the peer has closed, shut down or reset the connection (reads end), after reading and
// discarding whatever was still queued; waits at most limit.
inline bool ReadsToEnd(SocketHandle socket,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return ReadToEnd(socket, limit) != StreamEnd::StillOpen;
}

// The system's texts for the errors with which an accept can fail once ShutDownTcpListener
// has ended its listener (as the client service reports them).
std::vector<std::string> AcceptErrorsAfterShutDown();

// One datagram as a UdpReceiver got it.
struct Datagram {
  std::string Bytes;
  uint16_t FromPort = 0;  // the sender's source port
};

// A UDP socket bound to 127.0.0.1 with a port of the system's choosing.
class UdpReceiver {
 public:
  UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  bool Valid() const { return socket_.Valid() && port_ != 0; }
  uint16_t Port() const { return port_; }
  // The next datagram (up to 64 KiB), or nothing when none came within limit.
  std::optional<Datagram> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  OwnedSocket socket_;
  uint16_t port_ = 0;
};

// Bytes 0, 1, ..., 250, 0, 1, ... from offset on: any reordering, loss or repeat shows.
inline std::string Pattern(size_t offset, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

}  // namespace quorvane::testing
