#pragma once

// The socket calls that differ between the systems, for the client channel and the TCP client
// service: socket_ops_posix.cpp and socket_ops_win32.cpp implement them, and the build links
// the one for its system. Both sides of the bridge see only these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bridge_state.h"

namespace quorvane {

// One run of bytes of a gathered send.
struct SendPiece {
  const void* Data = nullptr;
  size_t Size = 0;
};

// Sends the pieces, in order, as one system call (sendmsg, WSASend) that takes what the socket
// takes now without waiting. Returns the count sent from the start of the first piece (0 when
// the socket's buffer is full), or nullopt when the connection is broken.
std::optional<size_t> SendPiecesWithoutWaiting(SocketHandle socket,
                                               std::span<const SendPiece> pieces);

void CloseSocket(SocketHandle socket);

// Ends both directions of a connection, so that a thread waiting on it wakes up and sees it
// end; the socket stays open for its owner to close.
void ShutdownSocket(SocketHandle socket);

// Ends the sending direction and reads away what the peer sent but nobody read, so that the
// close that follows reaches the peer as an orderly end of stream rather than a reset.
void EndGracefully(SocketHandle socket);

// A wake-up that WaitForClient can watch next to the client's socket: Raise makes Handle
// readable until Clear. Handle is InvalidSocket when the system gave nothing to make it with;
// Raise and Clear then do nothing.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  SocketHandle Handle() const { return handle_; }
  void Raise();
  void Clear();

 private:
  SocketHandle handle_ = InvalidSocket;
};

// What woke a wait for the client.
struct Readiness {
  bool Readable = false;  // data, an orderly close or an error on the client socket
  bool Writable = false;  // room for the backlog
  bool Woken = false;     // the gadget-to-client path put bytes into the backlog
};

// Waits up to timeoutMs for the client socket to become readable, for room to send the
// backlog (when wantWrite) or for the wake-up of the gadget-to-client path. Returns nullopt
// when the wait itself fails, which ends the client; an interrupted wait reports nothing ready.
std::optional<Readiness> WaitForClient(SocketHandle fd, SocketHandle wakeFd, bool wantWrite,
                                       uint64_t timeoutMs);

// What one accept on the listener gave.
struct AcceptResult {
  enum class Outcome {
    Accepted,  // Socket is the new client
    Passing,   // failed only for this one connection (a client that gave up, a signal)
    Shortage,  // the system is out of descriptors or memory for now
    Failed,    // accepting has failed for good
  };
  Outcome Result = Outcome::Failed;
  SocketHandle Socket = InvalidSocket;
  std::string Reason;  // the system's text for a shortage or a failure
};

// Accepts the next client on the listener, with TCP_NODELAY set (and, on Windows, in
// non-blocking mode, which SendPiecesWithoutWaiting needs there), not inherited by child processes.
AcceptResult AcceptClient(SocketHandle listenFd);

// What ReceiveFromClient returns when nothing was read but the client is still there (an
// interrupted or premature read): the caller waits again.
inline constexpr std::ptrdiff_t ReceiveAgain = -1;

// Reads up to size bytes the client sent, without waiting. Returns the count read; 0 when the
// client has closed the connection or the connection failed; ReceiveAgain when there was
// nothing to read (yet, or any more).
std::ptrdiff_t ReceiveFromClient(SocketHandle fd, void* buffer, size_t size);

}  // namespace quorvane
