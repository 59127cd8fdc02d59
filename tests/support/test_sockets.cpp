/*
 * Builds connected pairs, full sends and time-limited reads from the single-step socket calls. The
 * timed reads fix one deadline at the start and recompute what is left before each wait, so a slow
 * trickle of data cannot extend the limit.
 */
#include "support/test_sockets.h"

#include <algorithm>

#include "core/socket_ops.h"

namespace quorvane::testing {

namespace {

using Ms = std::chrono::milliseconds;

// Milliseconds left until deadline; zero or less once it has passed.
Ms Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

// Closes the held socket first, so passing the same handle again would keep a closed one.
void OwnedSocket::Reset(SocketHandle socket) {
  if (socket_ != InvalidSocket) CloseSocket(socket_);
  socket_ = socket;
}

SocketPair ConnectedPair(int peerReceiveBuffer) {
  uint16_t port = 0;
  OwnedSocket listener = ListenOnLoopback(port);
  if (!listener.Valid()) return {};
  SocketPair pair;
  pair.Peer = ConnectToLoopback(port, peerReceiveBuffer);
  if (!pair.Peer.Valid()) return {};
  // The connection is already queued on the listener, so this accept does not wait.
  AcceptResult accepted = AcceptClient(listener.Get());
  // Returning an empty pair also closes the peer and the listener through their owners.
  if (accepted.Result != AcceptResult::Outcome::Accepted) return {};
  pair.Bridge.Reset(accepted.Socket);
  return pair;
}

bool SendAll(SocketHandle socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    std::ptrdiff_t sent = SendSome(socket, bytes.data() + done, bytes.size() - done);
    // A send may take only part of the bytes, hence the loop; an empty string succeeds without a
    // send.
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

std::string ReceiveUpTo(SocketHandle socket, size_t count, Ms limit) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (data.size() < count) {
    Ms left = Left(deadline);
    if (left.count() <= 0 || !WaitReadable(socket, left)) break;
    char buffer[65536];
    // Capped at what is still missing, so bytes beyond count stay queued for the next read.
    std::ptrdiff_t got = ReceiveSome(socket, buffer, std::min(sizeof buffer, count - data.size()));
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

std::string ReceiveAvailable(SocketHandle socket) {
  std::string data;
  char buffer[65536];
  while (IsReadable(socket)) {
    std::ptrdiff_t got = ReceiveSome(socket, buffer, sizeof buffer);
    // A closed stream stays readable and yields 0, so without this the loop would not end.
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

StreamEnd ReadToEnd(SocketHandle socket, Ms limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Ms left = Left(deadline);
    if (left.count() <= 0 || !WaitReadable(socket, left)) return StreamEnd::StillOpen;
    char buffer[65536];
    std::ptrdiff_t got = ReceiveSome(socket, buffer, sizeof buffer);
    if (got == 0) return StreamEnd::Orderly;
    if (got < 0) return StreamEnd::Reset;
  }
}

}  // namespace quorvane::testing
