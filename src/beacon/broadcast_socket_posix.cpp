#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "beacon/datagram_sender.h"

namespace quorvane {
namespace {

class UdpBroadcastSender final : public DatagramSender {
 public:
  UdpBroadcastSender() { Open(); }
  ~UdpBroadcastSender() override {
    if (socket_ >= 0) close(socket_);
  }
  UdpBroadcastSender(const UdpBroadcastSender&) = delete;
  UdpBroadcastSender& operator=(const UdpBroadcastSender&) = delete;

  void SendTo(std::string_view bytes, const DatagramDestination& to) override {
    // A socket that could not be made at start-up (descriptors exhausted, say) is tried again
    // here, so a passing shortage does not silence the sender for good.
    if (socket_ < 0 && !Open()) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.Port);
    address.sin_addr.s_addr = htonl(to.Address);
    // Errors are expected and harmless: with no route for the limited broadcast (only loopback
    // up, say) the send fails and the next cycle tries again.
    (void)sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
  }

 private:
  bool Open() {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket_ < 0) return false;
    int on = 1;
    // Without SO_BROADCAST the kernel refuses sends to broadcast addresses with EACCES.
    (void)setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    return true;
  }

  int socket_ = -1;
};

}  // namespace

std::unique_ptr<DatagramSender> MakeUdpBroadcastSender() {
  return std::make_unique<UdpBroadcastSender>();
}

}  // namespace quorvane
