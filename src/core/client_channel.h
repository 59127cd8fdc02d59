#pragma once

#include <atomic>
#include <condition_variable>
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
//
// ClientLock guards the socket, the backlog and the send turn, and is held only to look at
// them or swap buffers, never across a system call of the data path: the thread that holds
// the send turn sends with no lock held, while bytes that arrive meanwhile are appended to the
// backlog behind the ones in flight. Call every member with no lock held.
class ClientChannel {
 public:
  // A client that leaves this much unread is dropped.
  static constexpr size_t MaxBacklog = 1u << 20;

  explicit ClientChannel(BridgeState& state);
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Client service: makes fd the ClientSocket, with an empty backlog, and ends the discarding
  // that Drop began. The channel owns fd from then on: Drop closes it, and so does the
  // channel's end when it is still installed.
  void Install(SocketHandle fd);
  // Client service: closes the client's socket (once a send under way on another thread has
  // returned), resets ClientSocket, discards its backlog. From here on, until EndDiscarding or
  // the next Install, the gadget's bytes are answers to the client that left: Discarding says
  // so, for the traffic dump (with no client installed they reach nobody either way).
  void Drop();
  // Whether the gadget's bytes are discarded between two clients (see Drop). Reads an atomic;
  // any thread.
  bool Discarding() const { return discarding_.load(std::memory_order_acquire); }
  // Client service: the gadget has had its quiet moment after the last client left; bytes
  // that come before the next client are dropped as they are before the first one.
  void EndDiscarding() { discarding_.store(false, std::memory_order_release); }
  // Bytes held back for the rest of a run of notifications are sent once they reach this.
  static constexpr size_t HoldLimit = 16u * 1024;

  // Gadget-to-client path: sends the bytes to the client when one is connected (dropped
  // otherwise), behind whatever waits, in one gathered send. When the backlog would pass
  // MaxBacklog the client is marked overflowed and its socket shut down, so the client
  // service sees it leave. With moreFollow (the platform passes on the next notification right
  // after this call) and holding allowed, the bytes wait behind the others, up to HoldLimit,
  // for the call that ends the run: a run of notifications goes out in one send.
  void SendToClient(std::span<const uint8_t> bytes, bool moreFollow = false);
  // Link code: allows holding while its notification handler is registered. Disallowing sends
  // what is held: a handler removed in the middle of a run does not get the call ending it.
  void AllowHolding(bool allowed);
  // Client service: sends as much of the backlog as the socket takes now, and clears WakeFd.
  void FlushBacklog();
  // Whether bytes wait in the backlog (the client service then waits for writability too).
  // Reads an atomic: never waits for a send.
  bool HasBacklog() const { return hasBacklog_.load(std::memory_order_acquire); }
  // Whether the current client was dropped for not reading. Reads an atomic.
  bool Overflowed() const { return overflowed_.load(std::memory_order_acquire); }
  // Readable once bytes have gone into the backlog, so that the client service, waiting on
  // the client, wakes up to wait for writability too. InvalidSocket when the system gave
  // nothing to make it with; the backlog then goes out at the client service's next wake-up.
  SocketHandle WakeFd() const { return wake_.Handle(); }
  // Makes WakeFd readable, so the client service looks at its state again (a stop request).
  // Any thread.
  void Wake() { wake_.Raise(); }

 private:
  // Takes the send turn when nobody holds it and a client is there: moves the backlog into
  // inFlight_ and returns the socket to send on; InvalidSocket otherwise. Under ClientLock.
  SocketHandle TakeTurnLocked();
  // Sends inFlight_ and then extra with no lock held; back under ClientLock, puts what the
  // socket did not take in front of the backlog and gives the turn back. Sends again while
  // the socket takes everything and more has arrived meanwhile. Returns whether bytes are left
  // waiting for the socket.
  bool SendTurn(std::unique_lock<std::mutex>& lock, SocketHandle fd,
                std::span<const uint8_t> extra);
  // Appends to the backlog, or drops the client when it would pass MaxBacklog. Under ClientLock.
  // publish: the client service is told (HasBacklog) that bytes wait; held bytes are not its
  // business, since the call ending the run sends them.
  void QueueLocked(std::span<const uint8_t> bytes, bool publish = true);
  // Takes the send turn and sends the backlog and then extra; raises the wake when bytes are
  // left for the client service. Under ClientLock, released on return.
  void SendNowLocked(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> extra);
  void OverflowLocked();
  void DiscardBacklogLocked();
  void PublishLocked();

  BridgeState& state_;
  WakeSignal wake_;
  std::string backlog_;                   // guarded by ClientLock: bytes waiting behind inFlight_
  std::string inFlight_;                  // owned by the thread that holds the send turn
  bool sending_ = false;                  // guarded by ClientLock: a thread holds the send turn
  bool overflowedLocked_ = false;         // guarded by ClientLock
  bool holdingAllowed_ = false;           // guarded by ClientLock
  std::condition_variable turnReturned_;  // Drop waits on it for the send under way
  std::atomic<bool> hasBacklog_{false};   // mirrors of the state above, for the client service
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> discarding_{false};  // between Drop and EndDiscarding or Install
};

}  // namespace quorvane
