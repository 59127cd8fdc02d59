#include <winsock2.h>

#include "beacon/datagram_sender.h"
#include "core/winsock_session.h"

namespace quorvane {
namespace {

class UdpBroadcastSender final : public DatagramSender {
 public:
  UdpBroadcastSender() { Open(); }
  ~UdpBroadcastSender() override {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  UdpBroadcastSender(const UdpBroadcastSender&) = delete;
  UdpBroadcastSender& operator=(const UdpBroadcastSender&) = delete;

  void SendTo(std::string_view bytes, const DatagramDestination& to) override {
    // A socket that could not be made at start-up is tried again here, so a passing shortage
    // does not silence the sender for good.
    if (socket_ == INVALID_SOCKET && !Open()) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.Port);
    address.sin_addr.s_addr = htonl(to.Address);
    // Errors are expected and harmless (no route for the limited broadcast, say): the next
    // cycle tries again.
    (void)sendto(socket_, bytes.data(), static_cast<int>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

 private:
  bool Open() {
    EnsureWinsock();
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket_ == INVALID_SOCKET) return false;
    BOOL on = TRUE;
    // Without SO_BROADCAST sends to broadcast addresses are refused.
    (void)setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                     sizeof on);
    return true;
  }

  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

std::unique_ptr<DatagramSender> MakeUdpBroadcastSender() {
  return std::make_unique<UdpBroadcastSender>();
}

}  // namespace quorvane
