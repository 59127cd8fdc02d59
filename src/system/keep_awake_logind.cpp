#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "system/keep_awake.h"

namespace quorvane {

namespace {

// Longest wait for logind's answer once the bus is reached.
constexpr auto InhibitCallTimeout = std::chrono::milliseconds(500);
// Longest that start-up waits for the whole request, the bus's handshake included: a bus that
// accepts but never answers stalls the handshake, which has a timeout of its own far longer
// than the call's.
constexpr auto StartupWait = std::chrono::milliseconds(700);

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// The request for logind's inhibitor lock, run on the inhibitor's thread. Its bus connection is
// made without blocking; its socket is then shared (a duplicate descriptor) with Cancel, whose
// shutdown of the socket ends the handshake or the call at once, however stalled the bus is.
class InhibitRequest {
 public:
  ~InhibitRequest() {
    if (socket_ >= 0) close(socket_);
  }

  // Takes the lock; logind keeps it for as long as the returned descriptor is open. -1 when
  // there is no bus, no logind, the lock was refused or the request was cancelled.
  // On the request thread.
  int TakeLock() {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return -1;
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    // The system bus's address as the system names it (DBUS_SYSTEM_BUS_ADDRESS, else the
    // well-known socket); connecting to a local socket does not wait for the other side.
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (sd_bus_set_address(bus.get(),
                           address != nullptr ? address : "unix:path=/run/dbus/system_bus_socket") <
            0 ||
        sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0) {
      return -1;
    }
    if (!Share(sd_bus_get_fd(bus.get()))) return -1;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* rawReply = nullptr;
    sd_bus_message* rawCall = nullptr;
    int fd = -1;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "Inhibit") >= 0) {
      std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
      if (sd_bus_message_append(call.get(), "ssss", "sleep:idle", "Quorvane",
                                "Relaying between a Bluetooth gadget and a TCP client",
                                "block") >= 0 &&
          sd_bus_call(bus.get(), call.get(), std::chrono::microseconds(InhibitCallTimeout).count(),
                      &error, &rawReply) >= 0) {
        std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
        int received = -1;
        // The descriptor belongs to the reply; the copy is this process's alone (close-on-exec:
        // a program it started must not keep the lock alive).
        if (sd_bus_message_read(reply.get(), "h", &received) >= 0) {
          fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        }
      }
    }
    sd_bus_error_free(&error);
    return fd;
  }

  // Ends the request: a connection not yet shared is never made use of, a shared one is shut
  // down, which wakes the request thread from its wait on the bus. On the owner's thread.
  void Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (socket_ >= 0) (void)shutdown(socket_, SHUT_RDWR);
  }

 private:
  // Keeps a duplicate of the bus's socket for Cancel; false once cancelled (or out of
  // descriptors, when the request could no longer be cancelled).
  bool Share(int busSocket) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || busSocket < 0) return false;
    socket_ = fcntl(busSocket, F_DUPFD_CLOEXEC, 3);
    return socket_ >= 0;
  }

  std::mutex mutex_;
  bool cancelled_ = false;
  int socket_ = -1;  // the bus's socket, shared with the request thread; closed here
};

// The request runs on a thread of this object's, so that start-up waits for it only a bounded
// moment; a late answer still takes the lock, which the destructor gives back after joining.
// The destructor cancels a request still under way, so that a stalled bus never holds the stop.
class LogindInhibitor final : public KeepAwake {
 public:
  LogindInhibitor() {
    request_ = std::thread([this] {
      int lock = inhibit_.TakeLock();
      std::lock_guard guard(mutex_);
      lock_ = lock;
      answered_ = true;
      changed_.notify_all();
    });
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, StartupWait, [this] { return answered_; });
  }

  ~LogindInhibitor() override {
    inhibit_.Cancel();
    request_.join();
    if (lock_ >= 0) close(lock_);
  }

 private:
  InhibitRequest inhibit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  int lock_ = -1;
  std::thread request_;  // declared last: started once everything it uses exists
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
