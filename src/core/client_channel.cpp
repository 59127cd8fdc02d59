#include "core/client_channel.h"

#include <mutex>
#include <optional>

#include "core/socket_ops.h"

namespace quorvane {

ClientChannel::ClientChannel(BridgeState& state) : state_(state) {}

ClientChannel::~ClientChannel() = default;

void ClientChannel::Install(SocketHandle fd) {
  std::lock_guard lock(state_.ClientLock);
  state_.ClientSocket = fd;
  DiscardBacklogLocked();
  overflowed_ = false;
}

void ClientChannel::Drop() {
  std::lock_guard lock(state_.ClientLock);
  if (state_.ClientSocket != InvalidSocket) CloseSocket(state_.ClientSocket);
  state_.ClientSocket = InvalidSocket;
  DiscardBacklogLocked();
  overflowed_ = false;
}

void ClientChannel::SendToClient(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(state_.ClientLock);
  if (state_.ClientSocket == InvalidSocket || overflowed_) return;
  // Whatever waits goes first, so the client gets the bytes in the order they came.
  FlushLocked();
  size_t sent = 0;
  if (PendingLocked() == 0) {
    std::optional<size_t> result =
        SendWithoutWaiting(state_.ClientSocket, bytes.data(), bytes.size());
    // A broken connection takes nothing more; the client service sees the client leave.
    if (!result) return;
    sent = *result;
  }
  std::span<const uint8_t> rest = bytes.subspan(sent);
  if (rest.empty()) return;
  if (PendingLocked() + rest.size() > MaxBacklog) {
    // The client has stopped reading. Shutting the socket down (the client service owns the
    // close) wakes the client service, which reports the client and drops it.
    overflowed_ = true;
    DiscardBacklogLocked();
    ShutdownSocket(state_.ClientSocket);
    return;
  }
  AppendLocked(rest);
  WakeClientService();
}

void ClientChannel::FlushBacklog() {
  std::lock_guard lock(state_.ClientLock);
  wake_.Clear();
  if (state_.ClientSocket == InvalidSocket || overflowed_) return;
  FlushLocked();
}

bool ClientChannel::HasBacklog() {
  std::lock_guard lock(state_.ClientLock);
  return PendingLocked() > 0;
}

bool ClientChannel::Overflowed() {
  std::lock_guard lock(state_.ClientLock);
  return overflowed_;
}

void ClientChannel::FlushLocked() {
  if (PendingLocked() == 0) return;
  std::optional<size_t> sent =
      SendWithoutWaiting(state_.ClientSocket, backlog_.data() + backlogStart_, PendingLocked());
  if (!sent) {
    // The connection is broken: these bytes can never arrive.
    DiscardBacklogLocked();
    return;
  }
  backlogStart_ += *sent;
  if (PendingLocked() == 0) DiscardBacklogLocked();
}

void ClientChannel::AppendLocked(std::span<const uint8_t> bytes) {
  // Drop the sent prefix once it is the larger part, so appends stay cheap and the storage
  // stays within twice MaxBacklog.
  if (backlogStart_ > 0 && backlogStart_ >= PendingLocked()) {
    backlog_.erase(0, backlogStart_);
    backlogStart_ = 0;
  }
  backlog_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ClientChannel::DiscardBacklogLocked() {
  backlog_.clear();
  backlogStart_ = 0;
}

void ClientChannel::WakeClientService() {
  wake_.Raise();
}

}  // namespace quorvane
