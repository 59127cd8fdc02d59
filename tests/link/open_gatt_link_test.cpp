/*
 * Connects through ConnectHarness to a scripted gadget and checks the phase that opens the GATT
 * link. Each connect has one of three outcomes: true with a published link, false with one line on
 * standard error, or a PlatformError that escapes without being printed. The tests choose the
 * outcome by altering the gadget before the harness is built or by making a platform call fail
 * before Connect, then inspect the console, the published snapshot and the objects left in h.Gatt.
 */
#include "link/open_gatt_link.h"

#include <gtest/gtest.h>

#include "link/connect_test_harness.h"

namespace quorvane::ble::testing {
namespace {

using sim::SimOp;

std::string ReadyLine(int pdu) {
  return "[+] BLE Encrypted & Ready (Max PDU: " + std::to_string(pdu) + " bytes).\n";
}

// The ready line shows the session's PDU size, or 23 when no session could be had; a missing
// session never stops the link.
struct SessionCase {
  const char* Name;
  // May be empty, in which case the echo gadget is used unchanged.
  std::function<void(sim::SimGadget&)> Script;
  std::optional<SimOp> FailingCall;
  int ShownPdu;
  // Checked apart from ShownPdu because 23 is ambiguous: it is shown for a session of that size
  // and also when there is no session.
  bool SessionKept;
};

class GattSessions : public ::testing::TestWithParam<SessionCase> {};

TEST_P(GattSessions, ShowTheirPduSizeInTheReadyLine) {
  const SessionCase& c = GetParam();
  sim::SimGadget gadget = sim::EchoGadget();
  if (c.Script) c.Script(gadget);
  // The scenario receives a copy of the gadget, so the script has to run before this line.
  ConnectHarness h(ScenarioWith({gadget}));
  if (c.FailingCall) h.Platform().FailCall(*c.FailingCall, ErrorCodes::Fail);

  ASSERT_TRUE(h.Connect());

  EXPECT_EQ(h.Lines(Stream::Out).back(), ReadyLine(c.ShownPdu));
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
  ASSERT_NE(CurrentLink(h.State), nullptr);
  EXPECT_EQ(CurrentLink(h.State)->GattSession != nullptr, c.SessionKept);
}

// In the last row a session is obtained but cannot be told to maintain the connection. It is then
// dropped altogether: the line shows 23 instead of 247, and the snapshot has no session.
INSTANTIATE_TEST_SUITE_P(
    Cases, GattSessions,
    ::testing::Values(
        SessionCase{"Negotiated247", nullptr, std::nullopt, 247, true},
        SessionCase{"Default23", [](auto& g) { g.MaxPduSize = 23; }, std::nullopt, 23, true},
        SessionCase{"NoSession", [](auto& g) { g.HasSession = false; }, std::nullopt, 23, false},
        SessionCase{"DeviceIdFails", nullptr, SimOp::DeviceId, 23, false},
        SessionCase{"SessionRequestFails", nullptr, SimOp::GattSessionFromDeviceId, 23, false},
        SessionCase{"MaintainConnectionFails", nullptr, SimOp::SessionSetMaintainConnection, 23,
                    false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(OpenGattLink, KeepsTheSessionConnectedAndLooksEverythingUpUncached) {
  ConnectHarness h;
  ASSERT_TRUE(h.Connect());

  // Counting in the call log also catches repeats: a second lookup or a second protection change
  // would fail the test even if the link came up.
  int maintain = 0, protection = 0, lookups = 0;
  for (const sim::SimCall& call : h.Platform().Calls()) {
    if (call.Op == SimOp::SessionSetMaintainConnection) ++maintain;
    if (call.Op == SimOp::SetProtectionLevel) {
      ++protection;
      EXPECT_EQ(call.Detail, "3");  // EncryptionAndAuthenticationRequired
    }
    if (call.Op == SimOp::GetGattServices || call.Op == SimOp::GetCharacteristics) {
      ++lookups;
      EXPECT_NE(call.Detail.find("Uncached"), std::string::npos) << call.Detail;
    }
  }
  EXPECT_EQ(maintain, 1);
  EXPECT_EQ(protection, 1);
  EXPECT_EQ(lookups, 2);  // the service, then the characteristic
  // One characteristic object writes and notifies.
  ASSERT_NE(CurrentLink(h.State), nullptr);
  EXPECT_EQ(CurrentLink(h.State)->WriteCharacteristic, h.Gatt.NotifyCharacteristic);
  EXPECT_EQ(h.Platform().CallCount(SimOp::WriteCccd), 1);
}

// Each failure that the phase reports ends the attempt with nothing published.
struct FailureCase {
  const char* Name;
  // Called without a check, so every row must supply one.
  std::function<void(sim::SimGadget&)> Script;
  std::string Message;
  // True only where the failure comes after the characteristic was found, as with a refused
  // subscription.
  bool NotifyFilled;
};

class GattFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GattFailures, AreReportedAndPublishNothing) {
  const FailureCase& c = GetParam();
  sim::SimGadget gadget = sim::EchoGadget();
  c.Script(gadget);
  ConnectHarness h(ScenarioWith({gadget}));

  EXPECT_FALSE(h.Connect());

  EXPECT_EQ(h.Lines(Stream::Err), std::vector<std::string>{c.Message});
  // This prefix begins the ready line whatever its PDU size, so its absence shows that the phase
  // never announced success.
  EXPECT_EQ(h.Console.AllOut().find("[+] BLE"), std::string::npos);
  EXPECT_NE(h.Gatt.Device, nullptr);
  EXPECT_EQ(h.Gatt.NotifyCharacteristic != nullptr, c.NotifyFilled);
  EXPECT_FALSE(h.State.LinkReady);
  EXPECT_EQ(CurrentLink(h.State), nullptr);
  // The session opened for the attempt stays with the supervisor's objects, to be closed.
  EXPECT_NE(h.Gatt.Session, nullptr);
}

// A failed status and an empty result give the same service message. The 2 in the last message is
// the numeric value of ProtocolError.
INSTANTIATE_TEST_SUITE_P(
    Cases, GattFailures,
    ::testing::Values(
        FailureCase{"ServiceStatusNotSuccess",
                    [](auto& g) { g.ServiceStatus = GattCommunicationStatus::Unreachable; },
                    "[!] Failed to discover GATT service 6E400001.\n", false},
        FailureCase{"NoService", [](auto& g) { g.HasService = false; },
                    "[!] Failed to discover GATT service 6E400001.\n", false},
        FailureCase{"NoCharacteristic", [](auto& g) { g.HasCharacteristic = false; },
                    "[!] Target BLE Characteristic 6E400002 not found.\n", false},
        FailureCase{"NotificationsRefused",
                    [](auto& g) { g.CccdStatus = GattCommunicationStatus::ProtocolError; },
                    "[!] Failed to enable BLE notifications (CCCD status: 2).\n", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// Unlike the session calls, whose failures are absorbed, an error from any of these calls ends the
// attempt by exception. The phase prints nothing, which leaves the reporting to its caller. Each
// call gets a fresh harness, so one scripted failure cannot affect the next.
TEST(OpenGattLink, PlatformErrorsAfterTheSessionLeaveTheAttempt) {
  for (SimOp op : {SimOp::GetGattServices, SimOp::GetCharacteristics, SimOp::SetProtectionLevel,
                   SimOp::AddValueChanged, SimOp::WriteCccd, SimOp::CharacteristicProperties}) {
    SCOPED_TRACE(sim::OpName(op));
    ConnectHarness h;
    h.Platform().FailCall(op, ErrorCodes::DeviceNotConnected);
    EXPECT_THROW(h.Connect(), PlatformError);
    EXPECT_FALSE(h.State.LinkReady);
    EXPECT_TRUE(h.Lines(Stream::Err).empty());
  }
}

TEST(OpenGattLink, WriteOptionFollowsTheCharacteristicProperties) {
  struct Case {
    uint32_t Properties;
    GattWriteOption Option;
  };
  using namespace GattCharacteristicProperties;
  // Writing without response wins whenever the characteristic offers it, even beside Write as in
  // the third row; acknowledged writes are used when Write stands alone. Notify is in each row
  // because the same characteristic carries the notifications.
  for (Case c :
       {Case{Write | Notify, GattWriteOption::WriteWithResponse},
        Case{WriteWithoutResponse | Notify, GattWriteOption::WriteWithoutResponse},
        Case{Write | WriteWithoutResponse | Notify, GattWriteOption::WriteWithoutResponse}}) {
    SCOPED_TRACE(c.Properties);
    sim::SimGadget gadget = sim::EchoGadget();
    gadget.Properties = c.Properties;
    ConnectHarness h(ScenarioWith({gadget}));
    ASSERT_TRUE(h.Connect());
    ASSERT_NE(CurrentLink(h.State), nullptr);
    EXPECT_EQ(CurrentLink(h.State)->GadgetWriteOption, c.Option);
  }
}

}  // namespace
}  // namespace quorvane::ble::testing
