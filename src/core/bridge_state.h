#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

namespace ble {
class GattSession;
class GattCharacteristic;
enum class GattWriteOption : int32_t;  // defined by the platform seam, ble/platform.h
}  // namespace ble

// A socket as the system names it: a descriptor on POSIX systems, a SOCKET on Windows (an
// unsigned pointer-sized value whose INVALID_SOCKET, all ones, is -1 here).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle InvalidSocket = -1;

// A ready link as the writer, the title and the beacon see it. Immutable once published: a
// thread that took it keeps a consistent view (and the objects alive) for as long as it needs,
// while the supervisor publishes the next one or none.
struct LinkSnapshot {
  std::shared_ptr<ble::GattSession> GattSession;  // may be null: the link works without one
  std::shared_ptr<ble::GattCharacteristic> WriteCharacteristic;
  // WriteWithoutResponse (1) until set: the enumerators are not visible at this layer.
  ble::GattWriteOption GadgetWriteOption{1};
  std::string ConnectedGadgetName;
};

// The variables and locks through which the bridge's threads meet. The bridge owns one (tests
// make their own). No code path holds two of the locks at once; LogTraffic and
// UpdateStatusTitle take their own locks and are called with none held.
struct BridgeState {
  std::mutex ClientLock;    // ClientSocket, the client's backlog and every send to the client
  std::mutex GattLinkLock;  // Link, and the changes of LinkReady that go with it
  std::mutex ConsoleLock;   // keeps traffic lines and the verbose-toggle message whole

  SocketHandle ClientSocket = InvalidSocket;  // guarded by ClientLock
  int32_t ListenPort = 2000;                  // read-only after start-up

  std::atomic<bool> LinkReady{false};
  std::atomic<bool> VerboseDump{false};
  std::atomic<bool> PromptActive{false};
  // A pairing prompt found the console input ended and said so; cleared when a prompt reads an
  // answer again, so that the next end is reported once more.
  std::atomic<bool> NoPairingInputReported{false};
  // Milliseconds on the monotonic tick; stored by the client service and the notification path.
  std::atomic<uint64_t> LastClientActivity{0};
  // The largest value one write to the gadget carries on the current link, as the write path
  // last computed it; the client service sizes its reads to whole chunks of it.
  std::atomic<int32_t> GadgetChunkSize{20};

  std::string GadgetNameFilter = "Quorvane";  // UTF-8; read-only after start-up

  // The ready link, or null; guarded by GattLinkLock, which is held only to copy or swap the
  // pointer, never across a platform call.
  std::shared_ptr<const LinkSnapshot> Link;
};

// The published link (null when none), for use without any lock held.
inline std::shared_ptr<const LinkSnapshot> CurrentLink(BridgeState& state) {
  std::lock_guard lock(state.GattLinkLock);
  return state.Link;
}

// Publishes a ready link and sets LinkReady in the same step.
inline void PublishLink(BridgeState& state, std::shared_ptr<const LinkSnapshot> link) {
  std::lock_guard lock(state.GattLinkLock);
  state.Link = std::move(link);
  state.LinkReady.store(true);
}

// Clears LinkReady and takes the link back out; the caller closes its objects with no lock held.
inline std::shared_ptr<const LinkSnapshot> WithdrawLink(BridgeState& state) {
  std::lock_guard lock(state.GattLinkLock);
  state.LinkReady.store(false);
  return std::exchange(state.Link, nullptr);
}

}  // namespace quorvane
