#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/bridge_state.h"
#include "core/socket_ops.h"

namespace quorvane {

// The connected TCP client as both directions see it: the client service installs and drops
// the client; the gadget-to-client path sends to it. Sends never block: what the socket cannot
// take at once waits in a bounded backlog and goes out, in order, before anything sent later.
// Every member takes ClientLock itself, only for non-blocking work; call with no lock held.
class ClientChannel {
 public:
  // A client that leaves this much unread is dropped.
  static constexpr size_t MaxBacklog = 1u << 20;

  explicit ClientChannel(BridgeState& state);
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Client service: makes fd the ClientSocket, with an empty backlog.
  void Install(SocketHandle fd);
  // Client service: closes the client's socket, resets ClientSocket, discards its backlog.
  void Drop();
  // Gadget-to-client path: sends the bytes to the client when one is connected (dropped
  // otherwise). When the backlog would pass MaxBacklog the client is marked overflowed and its
  // socket shut down, so the client service sees it leave.
  void SendToClient(std::span<const uint8_t> bytes);
  // Client service: sends as much of the backlog as the socket takes now, and clears WakeFd.
  void FlushBacklog();
  // Whether bytes wait in the backlog (the client service then waits for writability too).
  bool HasBacklog();
  // Whether the current client was dropped for not reading.
  bool Overflowed();
  // Readable once bytes have gone into the backlog, so that the client service, waiting on
  // the client, wakes up to wait for writability too. InvalidSocket when the system gave
  // nothing to make it with; the backlog then goes out at the client service's next wake-up.
  SocketHandle WakeFd() const { return wake_.Handle(); }
  // Makes WakeFd readable, so the client service looks at its state again (a stop request).
  // Any thread.
  void Wake() { WakeClientService(); }

 private:
  size_t PendingLocked() const { return backlog_.size() - backlogStart_; }
  void FlushLocked();
  void AppendLocked(std::span<const uint8_t> bytes);
  void DiscardBacklogLocked();
  void WakeClientService();

  BridgeState& state_;
  WakeSignal wake_;
  std::string backlog_;  // guarded by ClientLock; bytes before backlogStart_ are already sent
  size_t backlogStart_ = 0;
  bool overflowed_ = false;  // guarded by ClientLock
};

}  // namespace quorvane
