#include "link/gadget_to_client.h"

#include "console/traffic_log.h"

namespace quorvane::ble {

void OnGadgetNotification(LinkContext& link, std::span<const uint8_t> value, bool moreFollow) {
  // Gadget traffic counts as activity, so the keepalive stays quiet while the gadget talks.
  link.State.LastClientActivity.store(link.TimeSource.TickMs());
  // After a client has left, the gadget's bytes may be answers to it: they are discarded until
  // the next client is served, and the dump says so.
  LogTraffic(link.State, link.UserConsole, link.Client.Discarding() ? TagBleDiscarded : TagBleToTcp,
             value.data(), value.size());
  // The bytes are only borrowed for this call; SendToClient copies what the socket cannot take
  // at once, and never blocks on a client that stopped reading.
  link.Client.SendToClient(value, moreFollow);
}

}  // namespace quorvane::ble
