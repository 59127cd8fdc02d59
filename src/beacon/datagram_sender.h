#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvane {

// An IPv4 destination, address and port in host byte order.
struct DatagramDestination {
  uint32_t Address = 0;
  uint16_t Port = 0;

  friend bool operator==(const DatagramDestination&, const DatagramDestination&) = default;
};

// Sends single datagrams. The beacon talks to the network only through this, so that tests can
// record what it would send instead of sending it.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends bytes as one datagram; a failure is swallowed (the caller simply tries again later).
  virtual void SendTo(std::string_view bytes, const DatagramDestination& to) = 0;
};

// A sender over one IPv4 UDP socket with broadcasting allowed. The socket is never bound (the
// system picks the source port at the first send) and lives as long as the sender.
std::unique_ptr<DatagramSender> MakeUdpBroadcastSender();

}  // namespace quorvane
