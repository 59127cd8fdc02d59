// The bridge as its owner sees it: started on the simulated platform with a recording console, a
// virtual clock and a beacon that records instead of broadcasting, then stopped while each of its
// threads waits somewhere. Every stop must end within a bound and leave the gadget released.

#include "app/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ble/forwarding_platform.h"
#include "ble/sim/sim_platform.h"
#include "support/fake_console.h"
#include "support/manual_clock.h"
#include "support/test_sockets.h"
#include "support/wait_until.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ble::sim::SimOp;
using ::testing::ElementsAre;

class NullSender final : public DatagramSender {
 public:
  void SendTo(std::string_view, const DatagramDestination&) override {}
};

// The bridge owns its platform; this one forwards to a simulated platform the test keeps, so
// that its record can be read after the bridge is gone.
class KeptSimPlatform final : public ble::ForwardingPlatform {
 public:
  explicit KeptSimPlatform(std::shared_ptr<ble::sim::SimPlatform> sim)
      : ForwardingPlatform(*sim), sim_(std::move(sim)) {}

 private:
  std::shared_ptr<ble::sim::SimPlatform> sim_;
};

struct StartedBridge {
  explicit StartedBridge(ble::sim::SimScenario scenario, bool autoAdvance,
                         std::function<void(ble::sim::SimPlatform&)> script = {})
      : Clock(autoAdvance) {
    Owner = std::make_unique<Bridge>(Console, Clock, BridgeOptions{"Quorvane", 0, false, false});
    bool started = Owner->Start(
        [&, scenario, script]() -> std::unique_ptr<ble::Platform> {
          auto sim = std::make_shared<ble::sim::SimPlatform>(scenario, Clock);
          if (script) script(*sim);
          Sim = sim;
          return std::make_unique<KeptSimPlatform>(sim);
        },
        [] { return std::make_unique<NullSender>(); });
    EXPECT_TRUE(started);
    Serving = std::async(std::launch::async, [this] { return Owner->Serve(); });
  }

  ~StartedBridge() {
    if (Owner) Owner->RequestStop();
    if (Serving.valid() && Serving.wait_for(10s) != std::future_status::ready) {
      // A bridge that does not stop cannot be destroyed: end this test's process, loudly.
      std::fprintf(stderr, "the bridge did not stop within 10 s\n");
      std::_Exit(1);
    }
    Owner.reset();
  }

  // Asks for the stop and waits (real time, bounded) for the service to end and every worker to
  // be joined; then destroys the bridge. Returns whether the stop ended in time.
  bool StopWithin(std::chrono::seconds limit) {
    Owner->RequestStop();
    bool ended = Serving.wait_for(limit) == std::future_status::ready;
    if (ended) Owner.reset();
    return ended;
  }

  // Connects one TCP client on loopback (once); closed with the fixture.
  SocketHandle ConnectClient() {
    if (Client.Valid()) return Client.Get();
    Client = testing::ConnectToLoopback(Owner->BoundPort());
    EXPECT_TRUE(Client.Valid());
    return Client.Get();
  }

  testing::FakeConsole Console;
  testing::ManualClock Clock;
  std::shared_ptr<ble::sim::SimPlatform> Sim;  // outlives the bridge, for its record
  std::unique_ptr<Bridge> Owner;
  testing::OwnedSocket Client;
  std::future<bool> Serving;
};

using testing::WaitUntil;

// With the link up and a client connected: the client's end, then the link's objects closed
// session first, with every handler removed, before the bridge is gone.
TEST(Bridge, StoppingWithTheLinkUpClosesTheClientAndReleasesTheGadgetInOrder) {
  StartedBridge b(ble::sim::EchoScenario(), /*autoAdvance=*/true);
  ASSERT_TRUE(WaitUntil([&] { return b.Owner->State().LinkReady.load(); }));
  SocketHandle client = b.ConnectClient();
  ASSERT_TRUE(b.Console.WaitFor("connected on port"));

  ASSERT_TRUE(b.StopWithin(5s));

  // An orderly end of stream, after whatever the echo gadget returned before it (the virtual
  // clock runs freely here, so keepalive bytes may have gone out and come back).
  EXPECT_EQ(testing::ReadToEnd(client, 5s), testing::StreamEnd::Orderly)
      << "no end of stream, or a reset";
  EXPECT_THAT(b.Console.AllOut(), ::testing::HasSubstr("[-] TCP Client disconnected.\n"));
  EXPECT_THAT(b.Console.AllErr(), ::testing::Not(::testing::HasSubstr("BLE Error")));
  std::vector<std::string> closes;
  for (const std::string& name : b.Sim->CallNames()) {
    if (name.ends_with(".Close")) closes.push_back(name);
  }
  // The last two: earlier ones belong to the scan's look at each candidate.
  ASSERT_GE(closes.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(closes.end() - 2, closes.end()),
              ElementsAre("Session.Close", "Device.Close"));
  EXPECT_EQ(b.Sim->OpenDevices("Quorvane-Sim"), 0);
  EXPECT_FALSE(b.Sim->IsConnected("Quorvane-Sim"));
}

// The stop restores the terminal's own title: the client's end and the link's release on the
// way there leave the title as it was.
TEST(Bridge, LeavesTheTitleAloneOnceTheStopHasBegun) {
  StartedBridge b(ble::sim::EchoScenario(), /*autoAdvance=*/true);
  ASSERT_TRUE(WaitUntil([&] { return b.Owner->State().LinkReady.load(); }));
  b.ConnectClient();
  ASSERT_TRUE(b.Console.WaitFor("connected on port"));
  std::vector<std::string> before = b.Console.Titles();
  ASSERT_FALSE(before.empty());
  ASSERT_THAT(before.back(), ::testing::EndsWith("| TCP: Client Connected"));

  ASSERT_TRUE(b.StopWithin(5s));

  EXPECT_THAT(b.Console.AllOut(), ::testing::HasSubstr("[-] TCP Client disconnected.\n"));
  EXPECT_EQ(b.Console.Titles(), before);
}

// Each place a thread of the bridge waits: the stop reaches it at once, in real time, although
// the virtual clock never moves.
struct WaitCase {
  const char* Name;
  ble::sim::SimScenario Scenario;
  std::function<void(ble::sim::SimPlatform&)> Script;
  std::function<bool(StartedBridge&)> Reached;  // true once the bridge waits there
};

class BridgeStops : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BridgeStops, EndsTheWaitAndJoinsEveryThread) {
  const WaitCase& c = GetParam();
  StartedBridge b(c.Scenario, /*autoAdvance=*/false, c.Script);
  ASSERT_TRUE(WaitUntil([&] { return c.Reached(b); })) << c.Name << ": never reached";

  EXPECT_TRUE(b.StopWithin(5s)) << c.Name << ": the stop did not end the wait";
  EXPECT_THAT(b.Console.AllErr(), ::testing::Not(::testing::HasSubstr("BLE Error")));
}

ble::sim::SimScenario UnpairedWith(uint32_t kind) {
  ble::sim::SimGadget gadget = ble::sim::EchoGadget();
  gadget.Paired = false;
  gadget.PairingKind = kind;
  return ble::sim::SimScenario{.Gadgets = {gadget}};
}

INSTANTIATE_TEST_SUITE_P(
    Waits, BridgeStops,
    ::testing::Values(
        // The supervisor in its 3-second scan window, the beacon in its second.
        WaitCase{"ScanWindow",
                 ble::sim::EchoScenario(),
                 {},
                 [](StartedBridge& b) {
                   return b.Sim && b.Sim->CallCount(SimOp::WatcherStart) > 0 &&
                          b.Clock.Sleepers() >= 2;
                 }},
        // A client connected: the service waits for its bytes or the keepalive time.
        WaitCase{"KeepaliveWait",
                 ble::sim::EchoScenario(),
                 {},
                 [](StartedBridge& b) {
                   b.ConnectClient();
                   return b.Console.AllOut().find("connected on port") != std::string::npos;
                 }},
        // A client has left: the service waits for the gadget's quiet moment before it
        // accepts the next one.
        WaitCase{"GadgetQuietAfterALeave",
                 ble::sim::EchoScenario(),
                 {},
                 [](StartedBridge& b) {
                   if (b.Console.AllOut().find("connected on port") == std::string::npos) {
                     b.ConnectClient();
                     return false;
                   }
                   b.Client.Reset();
                   // The scan window and the beacon's second sleep on the clock too.
                   return b.Console.AllOut().find("[-] TCP Client disconnected.") !=
                              std::string::npos &&
                          b.Clock.Sleepers() >= 3;
                 }},
        // The user is asked to confirm a pairing and does not answer.
        WaitCase{"PairingPrompt",
                 UnpairedWith(ble::DevicePairingKinds::ProvidePin),
                 {},
                 [](StartedBridge& b) {
                   // The scan window passes in virtual time, then the prompt waits.
                   if (b.Clock.Sleepers() >= 2) b.Clock.Advance(3s);
                   return b.Console.WaitingReads() > 0;
                 }},
        // The gadget takes its time to pair: the platform call itself is pending.
        WaitCase{"PendingPair", UnpairedWith(ble::DevicePairingKinds::None),
                 [](ble::sim::SimPlatform& sim) { sim.HoldPairing(true); },
                 [](StartedBridge& b) {
                   if (b.Clock.Sleepers() >= 2) b.Clock.Advance(3s);
                   return b.Sim && b.Sim->WaitForHeldPairings(1, 0ms);
                 }},
        // No gadget qualifies: after the scan, the supervisor pauses before the next attempt.
        WaitCase{"RetryPause",
                 ble::sim::SimScenario{.Gadgets = {}},
                 {},
                 [](StartedBridge& b) {
                   if (b.Clock.Sleepers() >= 2 &&
                       b.Console.AllOut().find("Scanning") != std::string::npos &&
                       b.Sim->CallCount(SimOp::WatcherStop) == 0) {
                     b.Clock.Advance(3s);
                   }
                   return b.Sim && b.Sim->CallCount(SimOp::WatcherStop) > 0 &&
                          b.Clock.Sleepers() >= 2;
                 }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace quorvane
