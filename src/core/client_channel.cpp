#include "core/client_channel.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "core/socket_ops.h"

namespace quorvane {

ClientChannel::ClientChannel(BridgeState& state) : state_(state) {}

ClientChannel::~ClientChannel() {
  // The owner stops both paths first: nobody sends any more, so Drop does not wait. A client
  // still installed is the channel's to close.
  Drop();
}

void ClientChannel::Install(SocketHandle fd) {
  std::lock_guard lock(state_.ClientLock);
  state_.ClientSocket = fd;
  discarding_.store(false, std::memory_order_release);
  DiscardBacklogLocked();
  overflowedLocked_ = false;
  PublishLocked();
}

void ClientChannel::Drop() {
  SocketHandle fd;
  {
    std::unique_lock lock(state_.ClientLock);
    discarding_.store(true, std::memory_order_release);
    fd = std::exchange(state_.ClientSocket, InvalidSocket);
    // A send under way on the gadget-to-client path uses the descriptor until it returns
    // (never long: it does not wait on the socket); no new one starts without a client.
    turnReturned_.wait(lock, [this] { return !sending_; });
    std::string().swap(inFlight_);  // no turn is held: nobody else uses it now
    DiscardBacklogLocked();
    overflowedLocked_ = false;
    PublishLocked();
  }
  if (fd != InvalidSocket) CloseSocket(fd);
}

void ClientChannel::SendToClient(std::span<const uint8_t> bytes, bool moreFollow) {
  std::unique_lock lock(state_.ClientLock);
  if (state_.ClientSocket == InvalidSocket || overflowedLocked_) return;
  if (sending_) {
    // The thread that holds the send turn sends these after its own, in order.
    if (!bytes.empty()) QueueLocked(bytes);
    return;
  }
  if (moreFollow && holdingAllowed_ && backlog_.size() + bytes.size() <= HoldLimit) {
    QueueLocked(bytes, false);  // the call that ends the run sends them
    return;
  }
  // An empty notification ends a run too.
  if (bytes.empty() && backlog_.empty()) return;
  SendNowLocked(lock, bytes);
}

void ClientChannel::AllowHolding(bool allowed) {
  std::unique_lock lock(state_.ClientLock);
  holdingAllowed_ = allowed;
  if (allowed || state_.ClientSocket == InvalidSocket || overflowedLocked_ || sending_ ||
      backlog_.empty()) {
    return;
  }
  SendNowLocked(lock, {});
}

void ClientChannel::SendNowLocked(std::unique_lock<std::mutex>& lock,
                                  std::span<const uint8_t> extra) {
  // Whatever waits goes first, in the same gathered send, so the client gets the bytes in the
  // order they came.
  const bool waitedBefore = hasBacklog_.load(std::memory_order_relaxed);
  SocketHandle fd = TakeTurnLocked();
  const bool left = SendTurn(lock, fd, extra);
  lock.unlock();
  // The client service, waiting on the client, must now wait for room as well; it already
  // does when it was told that bytes wait.
  if (left && !waitedBefore) wake_.Raise();
}

void ClientChannel::FlushBacklog() {
  wake_.Clear();
  std::unique_lock lock(state_.ClientLock);
  // A send turn under way takes the backlog with it when the socket has room.
  if (state_.ClientSocket == InvalidSocket || overflowedLocked_ || sending_ || backlog_.empty()) {
    return;
  }
  SocketHandle fd = TakeTurnLocked();
  (void)SendTurn(lock, fd, {});
}

SocketHandle ClientChannel::TakeTurnLocked() {
  sending_ = true;
  inFlight_.swap(backlog_);  // backlog_ is now the empty buffer, with its storage kept
  return state_.ClientSocket;
}

bool ClientChannel::SendTurn(std::unique_lock<std::mutex>& lock, SocketHandle fd,
                             std::span<const uint8_t> extra) {
  auto giveBack = [this](bool left) {
    sending_ = false;
    PublishLocked();
    turnReturned_.notify_all();
    return left;
  };
  for (;;) {
    lock.unlock();
    SendPiece pieces[2];
    size_t count = 0;
    if (!inFlight_.empty()) pieces[count++] = {inFlight_.data(), inFlight_.size()};
    if (!extra.empty()) pieces[count++] = {extra.data(), extra.size()};
    std::optional<size_t> sent = SendPiecesWithoutWaiting(fd, {pieces, count});
    lock.lock();

    if (state_.ClientSocket != fd || overflowedLocked_ || !sent) {
      // The client is gone, was dropped meanwhile, or its connection is broken: these bytes
      // can never arrive. The client service sees the client leave.
      inFlight_.clear();
      if (!sent) DiscardBacklogLocked();
      return giveBack(false);
    }
    const size_t fromInFlight = std::min(*sent, inFlight_.size());
    inFlight_.erase(0, fromInFlight);
    extra = extra.subspan(*sent - fromInFlight);
    if (inFlight_.empty() && extra.empty()) {
      // The socket took everything: send what arrived meanwhile, while it has room.
      if (backlog_.empty()) return giveBack(false);
      inFlight_.swap(backlog_);
      continue;
    }
    // What the socket did not take goes in front of what arrived meanwhile.
    if (inFlight_.size() + extra.size() + backlog_.size() > MaxBacklog) {
      inFlight_.clear();
      OverflowLocked();
      return giveBack(false);
    }
    inFlight_.append(reinterpret_cast<const char*>(extra.data()), extra.size());
    inFlight_.append(backlog_);
    backlog_.clear();
    inFlight_.swap(backlog_);
    return giveBack(true);
  }
}

void ClientChannel::QueueLocked(std::span<const uint8_t> bytes, bool publish) {
  if (inFlight_.size() + backlog_.size() + bytes.size() > MaxBacklog) {
    OverflowLocked();
    return;
  }
  backlog_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (publish) PublishLocked();
}

void ClientChannel::OverflowLocked() {
  // The client has stopped reading. Shutting the socket down (the client service owns the
  // close) wakes the client service, which reports the client and drops it.
  overflowedLocked_ = true;
  DiscardBacklogLocked();
  ShutdownSocket(state_.ClientSocket);
  PublishLocked();
}

void ClientChannel::DiscardBacklogLocked() {
  backlog_.clear();
  // A client's backlog may have grown to MaxBacklog; the next client starts small.
  if (backlog_.capacity() > 64 * 1024) backlog_.shrink_to_fit();
}

void ClientChannel::PublishLocked() {
  hasBacklog_.store(!backlog_.empty(), std::memory_order_release);
  overflowed_.store(overflowedLocked_, std::memory_order_release);
}

}  // namespace quorvane
