#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "beacon/datagram_sender.h"
#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"
#include "core/gate.h"
#include "link/link_context.h"

namespace quorvane {

using PlatformFactory = std::function<std::unique_ptr<ble::Platform>()>;
using DatagramSenderFactory = std::function<std::unique_ptr<DatagramSender>()>;

// What the command line decided.
struct BridgeOptions {
  std::string GadgetNameFilter = "Quorvane";
  int32_t ListenPort = 2000;
  bool Verbose = false;
  bool WatchKeyboard = true;  // the V key, when standard input is a terminal
};

// The running bridge: owns the shared state, the client channel, the TCP listener, the
// Bluetooth platform and every worker thread (keyboard watcher, discovery beacon, link
// supervisor), which share one stop source. The console and the clock are the caller's and
// outlive it. Start, then Serve on the thread that is to run the TCP client service; a stop
// request (any thread) ends Serve, after which everything is stopped and joined in order.
class Bridge {
 public:
  Bridge(Console& console, Clock& clock, BridgeOptions options);
  // Stops and joins whatever still runs, in the stop's order.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Start-up after the banner: the first title, the verbose line, the keyboard watcher, the TCP
  // listener, the beacon, the platform and the link supervisor. False, after one line on
  // standard error, when the listener or a thread cannot be had; nothing is left running then.
  // makeSender gives the beacon its sender (tests record instead of broadcasting).
  bool Start(const PlatformFactory& makePlatform,
             const DatagramSenderFactory& makeSender = MakeUdpBroadcastSender);

  // The TCP client service, on the calling thread, until a stop is requested or accept fails
  // for good; then the client is closed and the rest stopped in order before this returns.
  // False when accept failed (already reported): the process then ends with a failure.
  bool Serve();

  // Asks the bridge to stop; any thread, also before Serve.
  void RequestStop();

  BridgeState& State() { return state_; }
  // The port the listener is bound to (the chosen one when the options asked for port 0).
  uint16_t BoundPort() const { return boundPort_; }

 private:
  void StopWorkers();

  Console& console_;
  Clock& clock_;
  const bool watchKeyboard_;
  BridgeState state_;
  ClientChannel client_{state_};
  std::stop_source stop_;
  // Counted down once the client service has ended: the link is released only after that.
  Gate serviceEnded_;
  SocketHandle listenFd_ = InvalidSocket;
  uint16_t boundPort_ = 0;
  std::unique_ptr<ble::Platform> platform_;
  std::unique_ptr<ble::LinkContext> link_;
  // Declared last: destroyed (joined) first, while everything they use still exists.
  std::jthread keyboard_;
  std::jthread beacon_;
  std::jthread supervisor_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace quorvane
