#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "beacon/datagram_sender.h"
#include "core/bridge_state.h"
#include "core/clock.h"

namespace quorvane {

// The identity the bridge announces: 97 bytes of JSON, no terminating zero, one line feed after
// the comma. Client applications look for exactly these bytes.
inline constexpr std::string_view DiscoveryDatagram =
    "{\"mac\":\"4C:55:CC:11:22:33\",\n"
    "\"version\":\"Quorvane-AMW007-9.0.0.0, 2021-05-13T12:00:00Z, ESP32-0.1\"}";

inline constexpr uint16_t DiscoveryPort = 55555;
// Sent to in this order: the limited broadcast (the local network), then the loopback broadcast
// (applications on this machine).
inline constexpr DatagramDestination LimitedBroadcast{0xFFFFFFFFu, DiscoveryPort};
inline constexpr DatagramDestination LoopbackBroadcast{0x7FFFFFFFu, DiscoveryPort};

// The beacon's loop; runs on the DiscoveryBeacon thread. Each cycle reads LinkReady and
// ClientSocket together under ClientLock, sends the datagram to both destinations when the link
// is ready and no client is connected, then sleeps one second from the end of its work. Returns
// as soon as stop is requested, also in the middle of that second.
void RunDiscoveryBeacon(BridgeState& state, DatagramSender& sender, Clock& clock,
                        std::stop_token stop = {});

}  // namespace quorvane
