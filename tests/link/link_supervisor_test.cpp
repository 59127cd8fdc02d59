/*
 * Checks how a GATT link is released and how the supervisor's passes react to loss and failure,
 * using the simulated platform, a fake console and a manual clock. The release tests bring a link
 * up by hand, release it, then compare the platform's close calls with the shared state. The
 * supervisor tests pass in a scripted attempt: a pass does nothing while the link is up, and
 * otherwise releases what is left and tries again. A loss only marks the link as down and the
 * closing waits for the next pass, so several tests call RunPass twice.
 */
#include "link/link_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "link/client_to_gadget.h"
#include "link/link_fixture.h"
#include "link/release_gatt_link.h"

namespace quorvane::ble::testing {
namespace {

using sim::SimOp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Stream = FakeConsole::Stream;

constexpr const char* DisconnectLine =
    "[-] BLE Gadget disconnected. Releasing handles to reconnect...\n";

// Filters the platform's call log by suffix and keeps its order, so one ElementsAre checks both
// which objects were closed and that the session went before the device.
std::vector<std::string> CloseCalls(sim::SimPlatform& platform) {
  std::vector<std::string> closes;
  for (const auto& name : platform.CallNames()) {
    if (name.ends_with(".Close")) closes.push_back(name);
  }
  return closes;
}

// Looks at the link from both sides: the published state that writers read, and the supervisor's
// own GattLink. The two event registrations are checked apart from Empty().
void ExpectReleased(LinkFixture& f, const GattLink& gatt) {
  EXPECT_FALSE(f.State.LinkReady.load());
  EXPECT_TRUE(gatt.Empty());
  EXPECT_FALSE(gatt.ValueChanged);
  EXPECT_FALSE(gatt.ConnectionStatusChanged);
  EXPECT_EQ(CurrentLink(f.State), nullptr);
}

TEST(ReleaseGattLink, ClosesTheSessionBeforeTheDeviceEmptiesEveryFieldAndShowsTheTitle) {
  LinkFixture f;
  GattLink gatt;
  f.OpenLinkByHand(gatt);

  ReleaseGattLink(f.State, f.Console, gatt);

  EXPECT_THAT(CloseCalls(*f.Sim), ElementsAre("Session.Close", "Device.Close"));
  ExpectReleased(f, gatt);
  EXPECT_THAT(f.Console.Title(), HasSubstr("BLE: Scanning..."));
  EXPECT_EQ(f.Sim->OpenDevices("Quorvane-Sim"), 0);
  // A release by itself is silent: it changes the title but prints no line.
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
  // The notification handler went with the link: a late notification reaches nobody.
  SocketHandle client = f.ConnectClient();
  (void)client;
  uint8_t late = 0x55;
  f.Sim->SimulateNotification("Quorvane-Sim", std::span<const uint8_t>(&late, 1));
  // ClientReceived takes what has arrived without waiting, so the platform is drained first;
  // otherwise a late byte could turn up after the check.
  f.Sim->Drain();
  EXPECT_THAT(f.ClientReceived(), IsEmpty());
}

// A writer that took the link before the release finishes its write on the old objects; the
// next write finds no link and sends nothing.
TEST(ReleaseGattLink, AWriterHoldingTheOldSnapshotFinishesAndTheNextWriteSeesNoLink) {
  LinkFixture f;
  GattLink gatt;
  f.OpenLinkByHand(gatt);
  std::shared_ptr<const LinkSnapshot> held = CurrentLink(f.State);

  ReleaseGattLink(f.State, f.Console, gatt);

  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->ConnectedGadgetName, "Quorvane-Sim");  // unchanged for whoever holds it
  // Its objects are alive but closed: a write on them fails cleanly.
  std::vector<uint8_t> byte{0x01};
  EXPECT_THROW(held->WriteCharacteristic->WriteValueWithOptionAsync(
                   byte, GattWriteOption::WriteWithResponse),
               PlatformError);
  // Counted after the failed write above, so the comparison covers WriteToGadget alone.
  int writes = f.Sim->CallCount(SimOp::Write);
  WriteToGadget(f.State, f.Console, byte.data(), 1);
  EXPECT_EQ(f.Sim->CallCount(SimOp::Write), writes);
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

TEST(ReleaseGattLink, GadgetAlreadyGoneStillLeavesEverythingEmpty) {
  LinkFixture f;
  GattLink gatt;
  f.OpenLinkByHand(gatt);
  f.Sim->SimulateLinkLoss("Quorvane-Sim");
  // Both closes are scripted to fail. The release must still try the device after the session's
  // close has failed, and must let neither error out.
  f.Sim->FailCall(SimOp::SessionClose, ErrorCodes::DeviceNotConnected);
  f.Sim->FailCall(SimOp::DeviceClose, ErrorCodes::DeviceNotConnected);
  size_t titles = f.Console.Titles().size();

  ReleaseGattLink(f.State, f.Console, gatt);

  EXPECT_THAT(CloseCalls(*f.Sim), ElementsAre("Session.Close", "Device.Close"));
  ExpectReleased(f, gatt);
  // Counted from after the loss, so exactly one title change belongs to the release, even with
  // both closes failing.
  EXPECT_EQ(f.Console.Titles().size(), titles + 1);
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

// A supervisor whose attempt brings the link up by hand (or does what a test scripts).
struct SupervisorFixture : LinkFixture {
  explicit SupervisorFixture(sim::SimScenario scenario = sim::EchoScenario())
      : LinkFixture(std::move(scenario)) {}

  // The returned attempt captures this, so the fixture has to outlive the supervisor that holds
  // it. afterPublish runs when the link is already published but the attempt has not yet returned,
  // which lets a test act before the supervisor registers its status handler.
  ConnectAttempt OpeningAttempt(std::function<void()> afterPublish = {}) {
    return [this, afterPublish](LinkContext&, GattLink& gatt) {
      ++Attempts;
      EXPECT_TRUE(gatt.Empty());  // released before every attempt
      OpenLinkByHand(gatt);
      if (afterPublish) afterPublish();
      return true;
    };
  }

  // Raised only by OpeningAttempt; tests that script their own attempt keep their own count.
  int Attempts = 0;
};

TEST(LinkSupervisor, LinkLossPrintsOneLineClearsReadyAndTheNextPassReconnects) {
  SupervisorFixture f;
  LinkSupervisor supervisor(f.Link, f.OpeningAttempt());
  supervisor.RunPass();
  ASSERT_TRUE(f.State.LinkReady.load());
  supervisor.RunPass();  // the link is up: nothing to do
  EXPECT_EQ(f.Attempts, 1);

  // The checks below follow without a wait, so they rely on the status handler having run by the
  // time this call returns.
  f.Sim->SimulateLinkLoss("Quorvane-Sim");

  EXPECT_THAT(f.Lines(Stream::Out), ElementsAre(DisconnectLine));
  EXPECT_FALSE(f.State.LinkReady.load());
  EXPECT_THAT(f.Console.Title(), HasSubstr("BLE: Scanning..."));
  EXPECT_THAT(CloseCalls(*f.Sim), IsEmpty());  // the handler releases nothing itself

  supervisor.RunPass();

  EXPECT_THAT(CloseCalls(*f.Sim), ElementsAre("Session.Close", "Device.Close"));
  EXPECT_EQ(f.Attempts, 2);
  EXPECT_TRUE(f.State.LinkReady.load());
  EXPECT_EQ(f.Lines(Stream::Out).size(), 1u);
  EXPECT_THAT(f.Lines(Stream::Err), IsEmpty());
}

TEST(LinkSupervisor, ConnectedEventsChangeNothing) {
  SupervisorFixture f;
  LinkSupervisor supervisor(f.Link, f.OpeningAttempt());
  supervisor.RunPass();
  // Taken after the pass, so title changes made while connecting do not count.
  size_t titles = f.Console.Titles().size();

  f.Sim->SimulateConnectionStatusEvent("Quorvane-Sim");

  EXPECT_TRUE(f.State.LinkReady.load());
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
  EXPECT_EQ(f.Console.Titles().size(), titles);
}

TEST(LinkSupervisor, GadgetLostBetweenPublicationAndRegistrationIsNoticed) {
  SupervisorFixture f;
  LinkSupervisor supervisor(f.Link, f.OpeningAttempt([&] {
    // Only the first attempt loses its gadget, so the second can succeed. Attempts is raised
    // before this runs and so reads 1 here. No status handler is registered yet, so the supervisor
    // has to notice the loss without an event reaching one.
    if (f.Attempts == 1) f.Sim->SimulateLinkLoss("Quorvane-Sim");
  }));

  supervisor.RunPass();

  EXPECT_FALSE(f.State.LinkReady.load());
  EXPECT_THAT(f.Lines(Stream::Out), ElementsAre(DisconnectLine));
  EXPECT_THAT(f.Console.Title(), HasSubstr("BLE: Scanning..."));
  supervisor.RunPass();
  EXPECT_EQ(f.Attempts, 2);
  EXPECT_TRUE(f.State.LinkReady.load());
}

TEST(LinkSupervisor, FailedStatusReadIsTheHandlersFailureAndChangesNothing) {
  SupervisorFixture f;
  LinkSupervisor supervisor(f.Link, f.OpeningAttempt());
  supervisor.RunPass();
  // The handler reads the status to learn what the event means. When that read fails, the error
  // ends up in the platform's failure count and the link stays marked as ready.
  f.Sim->FailCall(SimOp::ConnectionStatus, ErrorCodes::Fail);

  f.Sim->SimulateLinkLoss("Quorvane-Sim");

  EXPECT_EQ(f.Sim->HandlerFailures(), 1);
  EXPECT_TRUE(f.State.LinkReady.load());
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

TEST(LinkSupervisor, AttemptThatReturnsFalseIsReleasedByTheNextPassWithoutAWord) {
  SupervisorFixture f;
  int attempts = 0;
  LinkSupervisor supervisor(f.Link, [&](LinkContext&, GattLink& gatt) {
    ++attempts;
    gatt.Device = f.Sim->FromBluetoothAddressAsync(f.Sim->AddressOf("Quorvane-Sim"));
    return false;
  });

  supervisor.RunPass();
  EXPECT_NE(supervisor.Link().Device, nullptr);  // left for the next pass
  supervisor.RunPass();

  EXPECT_EQ(attempts, 2);
  // One close for two attempts: the second pass closes the first device, and the second device is
  // still held. No session close appears because the attempt never filled that field.
  EXPECT_THAT(CloseCalls(*f.Sim), ElementsAre("Device.Close"));
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

// Throw runs inside the attempt once it holds a device; Line is the exact error line expected from
// each attempt.
struct FailureCase {
  const char* Name;
  std::function<void()> Throw;
  const char* Line;
};

class LinkSupervisorFailures : public ::testing::TestWithParam<FailureCase> {};

// Whatever escapes an attempt is reported once, the attempt's objects are released, and the
// next attempt follows one RetryPause later (the first came at once).
TEST_P(LinkSupervisorFailures, EachFailingAttemptPrintsOneLineAndRetriesRetryPauseApart) {
  SupervisorFixture f;
  // With auto-advance off, the retry pause lasts until the test moves the clock.
  f.Clock.SetAutoAdvance(false);
  // Guards starts, which the supervisor's thread fills while the test thread reads it.
  std::mutex mutex;
  std::condition_variable started;
  std::vector<Clock::TimePoint> starts;
  const Clock::TimePoint begin = f.Clock.Now();
  LinkSupervisor supervisor(f.Link, [&](LinkContext&, GattLink& gatt) -> bool {
    {
      std::lock_guard lock(mutex);
      starts.push_back(f.Clock.Now());
      started.notify_all();
    }
    gatt.Device = f.Sim->FromBluetoothAddressAsync(f.Sim->AddressOf("Quorvane-Sim"));
    GetParam().Throw();
    return true;
  });
  auto waitForAttempts = [&](size_t n) {
    std::unique_lock lock(mutex);
    return started.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= n; });
  };
  std::stop_source stop;
  f.Link.Stop = stop.get_token();
  std::thread thread([&] { supervisor.Run(); });

  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(waitForAttempts(attempt));
    ASSERT_TRUE(f.Clock.WaitForSleepers(1));  // the pass is over: the pause has begun
    if (attempt == 3) break;
    // 1999 ms leaves the pause one millisecond short, so no new attempt may have begun. The 1 ms
    // below completes 2000 ms, and the loop's next turn waits for the attempt that this releases.
    f.Clock.Advance(std::chrono::milliseconds(1999));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(starts.size(), attempt);  // not before the full pause
    }
    f.Clock.Advance(std::chrono::milliseconds(1));
  }
  // The stop comes before auto-advance returns. The other way round, the pause could run out by
  // itself and a fourth attempt would break the count of three.
  stop.request_stop();
  f.Clock.SetAutoAdvance(true);
  thread.join();

  std::lock_guard lock(mutex);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], begin);
  EXPECT_EQ(starts[1] - starts[0], RetryPause);
  EXPECT_EQ(starts[2] - starts[1], RetryPause);
  EXPECT_THAT(f.Lines(Stream::Err), ElementsAre(GetParam().Line, GetParam().Line, GetParam().Line));
  // The third device is closed although no fourth attempt followed: an attempt that throws does
  // not leave its objects waiting for the next one.
  EXPECT_EQ(f.Sim->CallCount(SimOp::DeviceClose), 3);  // each attempt's device released
  EXPECT_EQ(f.Sim->OpenDevices("Quorvane-Sim"), 0);
  EXPECT_FALSE(f.State.LinkReady.load());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkSupervisorFailures,
    ::testing::Values(
        FailureCase{"PlatformError", [] { ThrowPlatformError(ErrorCodes::DeviceNotConnected); },
                    "[!] BLE Error: The device is not connected.\n"},
        FailureCase{"PlatformErrorWithDetails",
                    [] {
                      // The text in the details is preferred to the code's own, and its trailing
                      // line break is dropped: "Radio busy\r\n" is printed as "Radio busy" and a
                      // single newline.
                      ThrowPlatformError(ErrorCodes::Fail, ErrorDetails{ErrorCodes::Fail, "General",
                                                                        "Radio busy\r\n"});
                    },
                    "[!] BLE Error: Radio busy\n"},
        FailureCase{"CodeWithoutText", [] { ThrowPlatformError(0x12345678); }, "[!] BLE Error: \n"},
        FailureCase{"OtherException", [] { throw std::runtime_error("gadget table corrupt"); },
                    "[!] BLE Error: gadget table corrupt\n"}),
    [](const auto& info) { return info.param.Name; });

TEST(LinkSupervisor, FailingRegistrationIsReportedAndReleasesTheFreshLink) {
  SupervisorFixture f;
  // The last argument limits the failure to one call, so the second pass can register. The attempt
  // has already published its link by then, so the same pass must withdraw it again.
  f.Sim->FailCall(SimOp::AddConnectionStatusChanged, ErrorCodes::AccessDenied, 1);
  LinkSupervisor supervisor(f.Link, f.OpeningAttempt());

  supervisor.RunPass();

  EXPECT_THAT(f.Lines(Stream::Err), ElementsAre("[!] BLE Error: Access is denied.\n"));
  ExpectReleased(f, supervisor.Link());
  supervisor.RunPass();
  EXPECT_TRUE(f.State.LinkReady.load());
}

}  // namespace
}  // namespace quorvane::ble::testing
