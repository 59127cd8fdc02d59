#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "system/keep_awake.h"

namespace quorvane {

namespace {

// Longest wait for logind's answer once the bus is reached.
constexpr auto InhibitCallTimeout = std::chrono::milliseconds(500);
// Longest that start-up waits for the whole request, bus connection included: connecting to a
// bus that accepts but never answers can take longer than the call timeout.
constexpr auto StartupWait = std::chrono::milliseconds(700);

// Takes the inhibitor lock; logind keeps it for as long as the returned descriptor is open.
// -1 when there is no bus, no logind, or the lock was refused.
int TakeInhibitorLock() {
  try {
    std::unique_ptr<sdbus::IConnection> bus = sdbus::createSystemBusConnection();
    std::unique_ptr<sdbus::IProxy> logind =
        sdbus::createProxy(*bus, "org.freedesktop.login1", "/org/freedesktop/login1");
    sdbus::UnixFd lock;
    logind->callMethod("Inhibit")
        .onInterface("org.freedesktop.login1.Manager")
        .withArguments(std::string("sleep:idle"), std::string("Quorvane"),
                       std::string("Relaying between a Bluetooth gadget and a TCP client"),
                       std::string("block"))
        .withTimeout(InhibitCallTimeout)
        .storeResultsTo(lock);
    // Only this process holds the lock: a program it started must not keep it alive.
    int fd = lock.release();
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  } catch (const std::exception&) {
    return -1;
  }
}

// The request runs on a thread of this object's, so that start-up waits for it only a bounded
// moment; a late answer still takes the lock, which the destructor gives back after joining.
class LogindInhibitor final : public KeepAwake {
 public:
  LogindInhibitor() {
    std::future<void> answered = answered_.get_future();
    request_ = std::thread([this] {
      lock_.store(TakeInhibitorLock());
      answered_.set_value();
    });
    answered.wait_for(StartupWait);
  }

  ~LogindInhibitor() override {
    request_.join();
    int lock = lock_.load();
    if (lock >= 0) close(lock);
  }

 private:
  std::promise<void> answered_;
  std::atomic<int> lock_{-1};
  std::thread request_;
};

}  // namespace

std::unique_ptr<KeepAwake> KeepSystemAwake() {
  try {
    return std::make_unique<LogindInhibitor>();
  } catch (const std::exception&) {
    return std::make_unique<KeepAwake>();  // no thread for the request: run without the lock
  }
}

}  // namespace quorvane
