#include "app/bridge.h"

#include <string>
#include <string_view>
#include <system_error>

#include "app/tcp_client_service.h"
#include "beacon/discovery_beacon.h"
#include "console/keyboard_watcher.h"
#include "console/status_title.h"
#include "core/tcp_listener.h"
#include "link/client_to_gadget.h"
#include "link/connect_gadget.h"
#include "link/link_supervisor.h"

namespace quorvane {

namespace {

std::string VerboseLine(bool verbose) {
  return std::string("[*] Verbose hex dump mode is ") + (verbose ? "ON" : "OFF") +
         " (Press 'v' at any time to toggle).\n";
}

// Runs one step that creates a worker thread. A thread the system cannot create stops
// start-up: false, after one line on standard error.
template <typename StartFn>
bool StartWorker(Console& console, std::string_view name, StartFn start) {
  try {
    start();
    return true;
  } catch (const std::system_error& error) {
    console.Err("[!] Could not start the " + std::string(name) + " thread: " + error.what() +
                ".\n");
    return false;
  }
}

}  // namespace

Bridge::Bridge(Console& console, Clock& clock, BridgeOptions options)
    : console_(console), clock_(clock), watchKeyboard_(options.WatchKeyboard) {
  state_.GadgetNameFilter = std::move(options.GadgetNameFilter);
  state_.ListenPort = options.ListenPort;
  state_.VerboseDump.store(options.Verbose);
}

Bridge::~Bridge() {
  RequestStop();
  StopWorkers();
  if (listenFd_ != InvalidSocket) CloseTcpListener(listenFd_);
}

bool Bridge::Start(const PlatformFactory& makePlatform, const DatagramSenderFactory& makeSender) {
  UpdateStatusTitle(state_, console_, stop_.get_token());
  console_.Out(VerboseLine(state_.VerboseDump.load()));
  if (watchKeyboard_ && !StartWorker(console_, "keyboard watcher", [this] {
        keyboard_ = StartKeyboardWatcher(state_, console_, clock_, stop_.get_token());
      })) {
    return false;
  }

  listenFd_ = OpenTcpListener(static_cast<uint16_t>(state_.ListenPort));
  if (listenFd_ == InvalidSocket) {
    console_.Err("[!] Failed to bind TCP port " + std::to_string(state_.ListenPort) + "\n");
    return false;
  }
  boundPort_ = ListenerPort(listenFd_);
  console_.Out("[*] TCP Server listening on 0.0.0.0:" + std::to_string(state_.ListenPort) +
               " (Sleep/Radio throttling blocked)\n");

  if (!StartWorker(console_, "discovery beacon", [this, &makeSender] {
        beacon_ = std::jthread([this, sender = std::shared_ptr<DatagramSender>(makeSender())] {
          RunDiscoveryBeacon(state_, *sender, clock_, stop_.get_token());
        });
      })) {
    return false;
  }

  platform_ = makePlatform();
  link_ = std::make_unique<ble::LinkContext>(
      ble::LinkContext{state_, console_, clock_, *platform_, client_, stop_.get_token()});
  // What the stop wakes: the client service (its listener and its wait), a prompt reading the
  // console, and the platform's long calls (pairing, connecting).
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop_.get_token(), std::function<void()>([this] {
        ShutDownTcpListener(listenFd_);
        client_.Wake();
        console_.EndInput();
        if (platform_) platform_->CancelPendingCalls();
      }));
  return StartWorker(console_, "link supervisor", [this] {
    supervisor_ = std::jthread([this] {
      ble::LinkSupervisor supervisor(*link_, ble::ConnectGadget);
      supervisor.Run([this] { serviceEnded_.Wait(); });
    });
  });
}

bool Bridge::Serve() {
  bool served = true;
  if (listenFd_ != InvalidSocket && !stop_.stop_requested()) {
    ClientServiceContext service{state_,
                                 console_,
                                 clock_,
                                 client_,
                                 [this](const uint8_t* bytes, int32_t length) {
                                   ble::WriteToGadget(state_, console_, bytes, length);
                                 },
                                 stop_.get_token()};
    served = RunTcpClientService(listenFd_, service);
  }
  RequestStop();
  StopWorkers();
  return served;
}

void Bridge::RequestStop() {
  stop_.request_stop();
}

void Bridge::StopWorkers() {
  // The client service has returned (its client is closed). Then, in order: the beacon, the
  // keyboard watcher (a prompt in progress was ended by the stop), the link supervisor, which
  // releases the link on its way out (handlers removed, session and device closed), and last
  // the platform, which gives back what it holds in the system's Bluetooth stack.
  serviceEnded_.Open();
  if (beacon_.joinable()) beacon_.join();
  if (keyboard_.joinable()) keyboard_.join();
  if (supervisor_.joinable()) supervisor_.join();
  onStop_.reset();
  link_.reset();
  platform_.reset();
}

}  // namespace quorvane
