#include "beacon/discovery_beacon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/test_sockets.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Spelled out independently of the code: 97 bytes, a line feed after the comma.
const std::string ExpectedDatagram =
    R"({"mac":"4C:55:CC:11:22:33",)"
    "\n"
    R"("version":"Quorvane-AMW007-9.0.0.0, 2021-05-13T12:00:00Z, ESP32-0.1"})";
const DatagramDestination To255{0xFFFFFFFFu, 55555};  // 255.255.255.255
const DatagramDestination To127{0x7FFFFFFFu, 55555};  // 127.255.255.255

// A ManualClock that also counts the sleeps it was asked for, so a test knows when the beacon
// has finished a cycle, and keeps each sleep's start and deadline.
class CountingClock final : public Clock {
 public:
  struct Sleep {
    TimePoint At;
    TimePoint Until;
  };

  TimePoint Now() override { return Manual.Now(); }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back({Manual.Now(), deadline});
      changed_.notify_all();
    }
    return Manual.SleepUntil(deadline, std::move(stop));
  }

  bool WaitForSleeps(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return sleeps_.size() >= n; });
  }
  std::vector<Sleep> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  testing::ManualClock Manual;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sleep> sleeps_;
};

// Records what the beacon would send; each send takes SendTime of virtual time.
class RecordingSender final : public DatagramSender {
 public:
  struct Sent {
    std::string Bytes;
    DatagramDestination To;
    bool ClientLockFree;  // whether ClientLock was free while sending
  };

  RecordingSender(CountingClock& clock, BridgeState& state) : clock_(clock), state_(state) {}

  void SendTo(std::string_view bytes, const DatagramDestination& to) override {
    bool lockFree = state_.ClientLock.try_lock();
    if (lockFree) state_.ClientLock.unlock();
    clock_.Manual.Advance(SendTime);
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(bytes), to, lockFree});
  }

  std::vector<Sent> SentSince(size_t from) {
    std::lock_guard lock(mutex_);
    return {sent_.begin() + static_cast<std::ptrdiff_t>(std::min(from, sent_.size())), sent_.end()};
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

  Clock::Duration SendTime = 0ms;

 private:
  CountingClock& clock_;
  BridgeState& state_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

class DiscoveryBeaconTest : public ::testing::Test {
 protected:
  ~DiscoveryBeaconTest() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      clock_.Manual.SetAutoAdvance(true);  // wakes the sleeping beacon so that it sees the stop
      thread_.join();
    }
  }

  // Starts the beacon and waits for its first cycle to end.
  void Start() {
    thread_ = std::jthread(
        [this](std::stop_token stop) { RunDiscoveryBeacon(state_, sender_, clock_, stop); });
    ASSERT_TRUE(clock_.WaitForSleeps(1));
  }

  // Lets the beacon's second pass and waits for its next cycle to end; returns what it sent.
  std::vector<RecordingSender::Sent> NextCycle() {
    size_t sleeps = clock_.Sleeps().size();
    size_t sent = sender_.Count();
    clock_.Manual.Advance(1s);
    EXPECT_TRUE(clock_.WaitForSleeps(sleeps + 1));
    return sender_.SentSince(sent);
  }

  void SetClient(int socket) {
    std::lock_guard lock(state_.ClientLock);
    state_.ClientSocket = socket;
  }

  BridgeState state_;
  CountingClock clock_;
  RecordingSender sender_{clock_, state_};
  std::jthread thread_;  // last: stopped before the rest goes
};

TEST(DiscoveryDatagram, IsTheFixed97ByteIdentity) {
  EXPECT_EQ(DiscoveryDatagram, ExpectedDatagram);
  ASSERT_EQ(DiscoveryDatagram.size(), 97u);
  EXPECT_EQ(DiscoveryDatagram[27], '\n');
  EXPECT_EQ(DiscoveryDatagram.substr(8, 17), "4C:55:CC:11:22:33");
  EXPECT_EQ(DiscoveryDatagram.substr(39, 56),
            "Quorvane-AMW007-9.0.0.0, 2021-05-13T12:00:00Z, ESP32-0.1");
  EXPECT_EQ(DiscoveryDatagram.find('\0'), std::string_view::npos);
}

struct GateCase {
  bool LinkReady;
  int ClientSocket;
  size_t SendsPerCycle;
};

class DiscoveryBeaconGate : public DiscoveryBeaconTest,
                            public ::testing::WithParamInterface<GateCase> {};

TEST_P(DiscoveryBeaconGate, AnnouncesOnlyWithAReadyLinkAndNoClient) {
  state_.LinkReady = GetParam().LinkReady;
  SetClient(GetParam().ClientSocket);
  Start();
  EXPECT_EQ(sender_.Count(), GetParam().SendsPerCycle);
  for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(NextCycle().size(), GetParam().SendsPerCycle);
}

INSTANTIATE_TEST_SUITE_P(LinkAndClient, DiscoveryBeaconGate,
                         ::testing::Values(GateCase{false, InvalidSocket, 0}, GateCase{false, 9, 0},
                                           GateCase{true, 9, 0}, GateCase{true, InvalidSocket, 2}));

TEST_F(DiscoveryBeaconTest, SendsOnePairPerSecondLimitedBroadcastFirst) {
  state_.LinkReady = true;
  sender_.SendTime = 250ms;  // slow sends: the second is measured from the end of the work
  Start();
  auto first = sender_.SentSince(0);
  for (int cycle = 0; cycle < 4; ++cycle) {
    auto sent = cycle == 0 ? first : NextCycle();
    SCOPED_TRACE(cycle);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].To, To255);
    EXPECT_EQ(sent[1].To, To127);
    for (const auto& s : sent) {
      EXPECT_EQ(s.Bytes, ExpectedDatagram);
      EXPECT_TRUE(s.ClientLockFree);
    }
  }
  for (const auto& sleep : clock_.Sleeps()) EXPECT_EQ(sleep.Until - sleep.At, 1s);
  auto sleeps = clock_.Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1].At - sleeps[0].At, 1500ms);  // 1 s of sleep + two 250 ms sends
}

TEST_F(DiscoveryBeaconTest, FollowsLinkAndClientFromOneCycleToTheNext) {
  struct Step {
    const char* What;
    bool LinkReady;
    int ClientSocket;
    size_t Sends;
  };
  const Step steps[] = {
      {"link comes up", true, InvalidSocket, 2},
      {"client connects", true, 7, 0},
      {"client stays", true, 7, 0},
      {"client leaves", true, InvalidSocket, 2},
      {"link lost", false, InvalidSocket, 0},
      {"link back", true, InvalidSocket, 2},
  };
  Start();
  EXPECT_EQ(sender_.Count(), 0u);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.What);
    state_.LinkReady = step.LinkReady;
    SetClient(step.ClientSocket);
    EXPECT_EQ(NextCycle().size(), step.Sends);
  }
}

// The real sender, aimed at a unicast loopback receiver (never at a broadcast address).
TEST(UdpBroadcastSender, DeliversTheBytesFromOneUnboundSocket) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.Valid());

  auto sender = MakeUdpBroadcastSender();
  DatagramDestination to{testing::LoopbackAddress, receiver.Port()};
  uint16_t sourcePorts[2] = {};
  for (auto& sourcePort : sourcePorts) {
    sender->SendTo(DiscoveryDatagram, to);
    std::optional<testing::Datagram> got = receiver.Receive(10s);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->Bytes.size(), 97u);
    EXPECT_EQ(got->Bytes, ExpectedDatagram);
    sourcePort = got->FromPort;
  }
  EXPECT_EQ(sourcePorts[0], sourcePorts[1]);  // the same socket for every send
}

}  // namespace
}  // namespace quorvane
