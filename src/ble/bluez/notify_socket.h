#pragma once

// The socket BlueZ hands out for AcquireNotify: each notification of the gadget arrives on it as
// one datagram, with no D-Bus signal. A reader thread of its own ("ble-notify") receives them
// and passes each to a handler, on that thread, as it comes; the object stops and joins the
// thread when it goes, and closing the socket hands the subscription back to BlueZ.
//
// BlueZ writes to the socket without waiting: a notification that finds it full is lost. The
// reader therefore does nothing but receive and pass on, and the handler must not block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace quorvane::ble::bluez {

class NotifySocket {
 public:
  // moreFollow: the next datagram has already been received and is passed on right after.
  using ValueHandler = std::function<void(std::span<const uint8_t> value, bool moreFollow)>;
  using HangUpHandler = std::function<void(NotifySocket& socket)>;

  // Takes ownership of fd and starts reading. onValue runs for every datagram, in order;
  // onHangUp once when BlueZ closes its end (the link went, or BlueZ took the subscription
  // back), after the last datagram, given this socket to wait on (WaitUnlessReleased). Both
  // run on the reader thread. Throws PlatformError when the reader cannot be set up (fd is
  // closed then).
  NotifySocket(int fd, ValueHandler onValue, HangUpHandler onHangUp);
  // Stops and joins the reader, then closes the socket. From a handler on the reader thread
  // itself, the reader ends as that handler returns and the thread reaper joins it.
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // BlueZ has closed its end: no notification comes through this socket any more. Asks the
  // socket itself, so the answer does not wait for the reader to have seen it.
  bool HungUp() const;
  // Reader thread, in the hang-up handler: waits up to limit; false as soon as the owner lets
  // the socket go (the wait then ends at once).
  bool WaitUnlessReleased(std::chrono::milliseconds limit);

 private:
  void Run();
  enum class Received { Value, Empty, End };
  // Receives one datagram without waiting: Value (length set), Empty (none waiting), End (the
  // stream ended or the socket failed). hangUp: the wait that led here saw the hang-up.
  Received ReceiveOne(std::vector<uint8_t>& buffer, size_t& length, bool hangUp);

  int fd_;
  int wake_ = -1;  // an eventfd that ends the reader's wait
  ValueHandler onValue_;
  HangUpHandler onHangUp_;
  std::atomic<bool> hungUp_{false};
  // Set when the object goes; the reader keeps its own reference, for a handler may destroy
  // the object, after which the reader touches nothing of it.
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
};

}  // namespace quorvane::ble::bluez
