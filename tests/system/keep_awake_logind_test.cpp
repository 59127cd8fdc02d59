// The logind request against a system bus of the test's own (DBUS_SYSTEM_BUS_ADDRESS).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "system/keep_awake.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A bus socket that takes connections and never says a word.
class SilentBus {
 public:
  SilentBus() {
    char dir[] = "/tmp/quorvane-bus-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/bus";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
  }
  ~SilentBus() {
    if (saved_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::optional<std::string> saved_;
};

// The request waits on the bus's handshake far longer than any stop may take; letting the
// inhibitor go ends it at once.
TEST(KeepSystemAwake, ABusThatAcceptsButNeverAnswersDoesNotHoldTheStop) {
  SilentBus bus;
  auto released = std::async(std::launch::async, [] {
    std::unique_ptr<KeepAwake> awake = KeepSystemAwake();
    awake.reset();
  });
  EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quorvane
