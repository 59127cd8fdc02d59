#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>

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
// bus that accepts but never answers can take far longer than the call timeout.
constexpr auto StartupWait = std::chrono::milliseconds(700);

// Takes the inhibitor lock. logind keeps it for as long as the returned descriptor is open, so
// the descriptor is deliberately never closed: it ends with the process. Errors are ignored.
void TakeInhibitorLock() {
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
    (void)fcntl(lock.release(), F_SETFD, FD_CLOEXEC);
  } catch (const std::exception&) {
    // No system bus, no logind, or the lock was refused: run without it.
  }
}

}  // namespace

void KeepSystemAwake() {
  // The request runs on a short-lived helper thread so that start-up waits for it only a
  // bounded moment; a late answer still takes the lock.
  try {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread([done = std::move(done)]() mutable {
      TakeInhibitorLock();
      done.set_value();
    }).detach();
    finished.wait_for(StartupWait);
  } catch (const std::exception&) {
    // No thread for the request: run without the lock.
  }
}

}  // namespace quorvane
