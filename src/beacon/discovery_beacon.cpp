#include "beacon/discovery_beacon.h"

#include <chrono>
#include <mutex>

namespace quorvane {

static_assert(DiscoveryDatagram.size() == 97);
static_assert(DiscoveryDatagram[27] == '\n');

namespace {

// True while the bridge could serve a new client: a ready link and nobody connected.
bool ShouldAnnounce(BridgeState& state) {
  std::lock_guard lock(state.ClientLock);
  return state.LinkReady.load() && state.ClientSocket == InvalidSocket;
}

}  // namespace

void RunDiscoveryBeacon(BridgeState& state, DatagramSender& sender, Clock& clock,
                        std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The sends happen after ClientLock is released: a slow send never holds up the client
    // service or the gadget-to-client path.
    if (ShouldAnnounce(state)) {
      sender.SendTo(DiscoveryDatagram, LimitedBroadcast);
      sender.SendTo(DiscoveryDatagram, LoopbackBroadcast);
    }
    clock.SleepFor(std::chrono::seconds(1), stop);
  }
}

}  // namespace quorvane
