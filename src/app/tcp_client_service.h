#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"

namespace quorvane {

// Hands bytes to the gadget; the bridge binds it to WriteToGadget. Called on the client
// service's thread only, so calls never overlap.
using GadgetWriter = std::function<void(const uint8_t* bytes, int32_t length)>;

// After this long without traffic either way, a keepalive byte goes to the gadget.
inline constexpr uint64_t KeepaliveIdleMs = 2500;
// The most bytes read from the client at once, and so handed to the gadget in one call.
inline constexpr int ClientReadSize = 512;

// How many bytes one read from the client asks for: the most whole chunks of chunkSize that fit
// in ClientReadSize, so a busy stream goes out in full chunks (488 = 2 x 244 at MTU 247, not
// 244 + 244 + 24), or ClientReadSize when a chunk is larger or unknown.
int ClientReadSizeFor(int32_t chunkSize);
// The keepalive byte.
inline constexpr uint8_t KeepaliveByte = 0x00;

// After a client leaves, the gadget may still be answering its last writes. The next client is
// accepted only once the gadget has been quiet for GadgetQuietMs, counted from the leave at the
// earliest, or GadgetQuietLimitMs after the leave when it keeps talking: what it sends meanwhile
// is discarded, so one client's answers never reach the next one ahead of its own.
inline constexpr uint64_t GadgetQuietMs = 100;
inline constexpr uint64_t GadgetQuietLimitMs = 1000;

// What the client service works with. Not owned: all of it outlives the service.
struct ClientServiceContext {
  BridgeState& State;
  Console& UserConsole;
  Clock& TimeSource;  // the idle tick
  ClientChannel& Client;
  GadgetWriter WriteToGadget;
  // The bridge's stop: whoever requests it also wakes the service (Client.Wake() and shutting
  // the listener down), which then closes its client and returns.
  std::stop_token Stop = {};
};

// The TCP client service; runs on the main thread. Accepts one client at a time on listenFd,
// makes it the ClientSocket, hands every read of its bytes to the gadget in one call, flushes
// the gadget-to-client backlog, and sends a keepalive byte after KeepaliveIdleMs without
// traffic while the link is ready. A client that leaves is dropped and, once the gadget is quiet
// (GadgetQuietMs), the next one accepted.
// When the system is out of descriptors or memory, it says so once and accepts again after a
// short pause (on TimeSource). Returns true when a stop was requested, false when accept has
// failed for good, after one "[!]" line naming the error.
bool RunTcpClientService(SocketHandle listenFd, ClientServiceContext& service);

}  // namespace quorvane
