// The client service reads what the client sent until the socket is empty, without waiting on
// the socket between reads, and each read is still one traffic line and one write call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tcp_client_service.h"
#include "core/tcp_listener.h"
#include "support/fake_console.h"
#include "support/manual_clock.h"
#include "support/test_sockets.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::OwnedSocket;

// The manual clock, counting the service's waits on its sockets (each asks for a slice).
class WaitCountingClock final : public Clock {
 public:
  TimePoint Now() override { return inner_.Now(); }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    return inner_.SleepUntil(deadline, std::move(stop));
  }
  std::chrono::milliseconds WaitSlice(TimePoint deadline) override {
    ++waits_;
    return inner_.WaitSlice(deadline);
  }
  int Waits() const { return waits_.load(); }
  void Advance(Duration d) { inner_.Advance(d); }

 private:
  testing::ManualClock inner_;
  std::atomic<int> waits_{0};
};

TEST(ClientServiceReads, ReadsEverythingThatIsThereBeforeWaitingAgain) {
  BridgeState state;
  state.VerboseDump.store(true);
  state.GadgetChunkSize.store(244);  // reads of 488 bytes
  testing::FakeConsole console;
  ClientChannel client(state);
  WaitCountingClock clock;
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> calls;  // bytes, and the waits before the call
  GadgetWriter writer = [&](const uint8_t* bytes, int32_t length) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::string(reinterpret_cast<const char*>(bytes), length), clock.Waits());
  };
  ClientServiceContext context{state, console, clock, client, writer};

  uint16_t port = 0;
  OwnedSocket listener = testing::ListenOnLoopback(port);
  ASSERT_TRUE(listener.Valid());
  std::thread service([&] { RunTcpClientService(listener.Get(), context); });

  OwnedSocket peer = testing::ConnectToLoopback(port);
  ASSERT_TRUE(peer.Valid());
  // One send on loopback arrives whole: the first read finds all of it there.
  const std::string sent = testing::Pattern(0, 1500);
  ASSERT_TRUE(testing::SendAll(peer.Get(), sent));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (calls.size() >= 4) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reads did not all arrive";
    std::this_thread::sleep_for(5ms);
  }
  peer.Reset();
  ASSERT_TRUE(console.WaitFor("[-] TCP Client disconnected.\n"));
  // The gadget's quiet moment after the leave passes; then the shut-down listener ends the service.
  clock.Advance(std::chrono::milliseconds(GadgetQuietMs));
  ShutDownTcpListener(listener.Get());
  service.join();

  std::string joined;
  for (const auto& [bytes, waits] : calls) joined += bytes;
  EXPECT_EQ(joined, sent);
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<size_t> sizes = {488, 488, 488, 36};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first.size(), sizes[i]) << "read " << i;
    EXPECT_EQ(calls[i].second, calls[0].second) << "the service waited again before read " << i;
  }
  // One traffic line per read.
  std::string out = console.AllOut();
  size_t lines = 0;
  for (size_t at = out.find("[TCP -> BLE]"); at != std::string::npos;
       at = out.find("[TCP -> BLE]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u);
}

}  // namespace
}  // namespace quorvane
