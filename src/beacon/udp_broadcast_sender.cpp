#include <memory>
#include <string_view>

#include "beacon/broadcast_socket.h"
#include "beacon/datagram_sender.h"
#include "core/socket_ops.h"

namespace quorvane {
namespace {

class UdpBroadcastSender final : public DatagramSender {
 public:
  UdpBroadcastSender() : socket_(OpenBroadcastSocket()) {}
  ~UdpBroadcastSender() override {
    if (socket_ != InvalidSocket) CloseSocket(socket_);
  }
  UdpBroadcastSender(const UdpBroadcastSender&) = delete;
  UdpBroadcastSender& operator=(const UdpBroadcastSender&) = delete;

  void SendTo(std::string_view bytes, const DatagramDestination& to) override {
    // A socket that could not be made at start-up (descriptors exhausted, say) is tried again
    // here, so a passing shortage does not silence the sender for good.
    if (socket_ == InvalidSocket) socket_ = OpenBroadcastSocket();
    if (socket_ == InvalidSocket) return;
    SendDatagram(socket_, bytes, to);
  }

 private:
  SocketHandle socket_;
};

}  // namespace

std::unique_ptr<DatagramSender> MakeUdpBroadcastSender() {
  return std::make_unique<UdpBroadcastSender>();
}

}  // namespace quorvane
