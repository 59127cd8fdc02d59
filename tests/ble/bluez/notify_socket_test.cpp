// The AcquireNotify socket's reader, on a datagram socket pair standing in for BlueZ's end.
#include "ble/bluez/notify_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::ble::bluez {
namespace {

struct Delivered {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::string> Values;
  std::vector<bool> MoreFollows;
  bool HungUp = false;

  bool WaitFor(size_t count) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return Values.size() >= count || HungUp; });
  }
};

TEST(NotifySocket, PassesOnDatagramsInOrderTellingWhetherTheNextHasArrivedAlready) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const int bluez = ends[1];
  // Three notifications wait before the reader starts: it finds them as one run.
  for (const char* value : {"one", "two", "three"}) {
    ASSERT_EQ(send(bluez, value, std::char_traits<char>::length(value), 0),
              static_cast<ssize_t>(std::char_traits<char>::length(value)));
  }
  Delivered delivered;
  {
    NotifySocket socket(
        ends[0],
        [&](std::span<const uint8_t> value, bool moreFollow) {
          std::lock_guard lock(delivered.Mutex);
          delivered.Values.emplace_back(value.begin(), value.end());
          delivered.MoreFollows.push_back(moreFollow);
          delivered.Changed.notify_all();
        },
        [&](NotifySocket&) {
          std::lock_guard lock(delivered.Mutex);
          delivered.HungUp = true;
          delivered.Changed.notify_all();
        });
    ASSERT_TRUE(delivered.WaitFor(3));
    // A later one on its own ends its run at once.
    ASSERT_EQ(send(bluez, "four", 4, 0), 4);
    ASSERT_TRUE(delivered.WaitFor(4));
    close(bluez);  // BlueZ takes the subscription back
    std::unique_lock lock(delivered.Mutex);
    EXPECT_TRUE(delivered.Changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return delivered.HungUp; }));
  }
  EXPECT_EQ(delivered.Values, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(delivered.MoreFollows, (std::vector<bool>{true, true, false, false}));
}

// The child process of the test below: the socket's last owner goes in its handler, on the
// reader thread, with another datagram already waiting. The handler then lingers and says when
// it is done; the process exits at once, so the line appears only when the exit waits for the
// thread, as its owner's join does.
[[noreturn]] void DropOnReaderThreadThenExit() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::_Exit(2);
  for (const char* value : {"one", "two"}) (void)send(ends[1], value, 3, 0);
  static std::mutex mutex;
  static std::unique_ptr<NotifySocket> socket;
  static int values = 0;
  static std::promise<void> dropped;
  std::unique_lock lock(mutex);
  socket = std::make_unique<NotifySocket>(
      ends[0],
      [](std::span<const uint8_t>, bool) {
        std::unique_ptr<NotifySocket> last;
        {
          std::lock_guard lock(mutex);
          ++values;
          last = std::move(socket);
        }
        last.reset();
        dropped.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::fprintf(stderr, "reader ended after %d value(s)\n", values);
      },
      nullptr);
  lock.unlock();
  dropped.get_future().wait();
  std::exit(0);
}

// Let go by its own handler, the socket passes on nothing more; its reader thread still has an
// owner, which joins it before the process ends, clean (no leak or race report).
TEST(NotifySocketDeathTest, LetGoOnItsReaderThreadItsThreadIsJoinedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DropOnReaderThreadThenExit(), ::testing::ExitedWithCode(0),
              "reader ended after 1 value\\(s\\)");
}

}  // namespace
}  // namespace quorvane::ble::bluez
