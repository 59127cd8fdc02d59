/*
 * Runs connection attempts on the simulated platform and judges them by their console lines, call
 * counts and published link state. An attempt refreshes the title, checks the adapter, asks a
 * sleeping radio to power on, scans, and then opens and publishes the link; a missing adapter ends
 * it before the scan. Scenario changes must be made before the harness is built, faults after that
 * but before Connect. One test calls PrepareAdapter alone with a platform of its own, and another
 * watches the shared BridgeState from a second thread.
 */
#include "link/connect_gadget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "ble/forwarding_platform.h"
#include "link/connect_test_harness.h"
#include "link/prepare_adapter.h"

namespace quorvane::ble::testing {
namespace {

using sim::SimOp;

// Goes to the error stream, unlike the power-on line. The line break is part of the text because
// Lines gives one entry per write and the tests compare entries whole.
const std::string NoAdapterLine =
    "[!] No Bluetooth adapter detected (USB radio may be asleep). Retrying...\n";
const std::string PowerOnLine =
    "[*] Bluetooth radio was powered off/asleep. Requesting power-on...\n";

TEST(ConnectGadget, LinksThePairedEchoGadgetAndSaysSoLineByLine) {
  ConnectHarness h;
  ASSERT_TRUE(h.Connect());

  // Comparing the whole list also catches an extra line or a changed order. The 247 in the last
  // line is the session's maximum PDU, not the 244 bytes that a write can carry.
  EXPECT_EQ(h.Lines(Stream::Out),
            (std::vector<std::string>{
                ScanLine(),
                "  -> Discovered: Quorvane-Sim [0xc0ffee000001] (RSSI: -60 dBm)\n",
                "[*] Connecting to already-paired device: Quorvane-Sim [0xc0ffee000001]\n",
                "[*] Device is already paired with this PC.\n",
                "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n",
            }));
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
  // A successful attempt leaves its result in two places: the shared state tells the other parts
  // that the link is up, and h.Gatt holds the device and the notify characteristic for the caller.
  EXPECT_TRUE(h.State.LinkReady);
  ASSERT_NE(h.Gatt.Device, nullptr);
  ASSERT_NE(h.Gatt.NotifyCharacteristic, nullptr);
  EXPECT_TRUE(h.Platform().IsSubscribed("Quorvane-Sim"));
  // An already-paired gadget goes through without any pairing ceremony.
  EXPECT_EQ(h.Platform().CallCount(SimOp::PairAsync), 0);
  EXPECT_EQ(h.Platform().CallCount(SimOp::DeviceCustomPairing), 0);
}

// How the adapter and its radio shape the start of an attempt.
struct AdapterCase {
  const char* Name;
  // Script changes the scenario before the platform is built from it, while Faults needs the
  // finished platform and so runs after. A null function means there is nothing to change.
  std::function<void(sim::SimScenario&)> Script;
  std::function<void(sim::SimPlatform&)> Faults;
  bool PowerOnLine;  // the power-on line comes before the scan line
  // Counts the requests made, including one that is refused or fails.
  int PowerOnRequests;
  bool Linked = true;  // a radio left off hears no gadget
};

class AdapterAndRadio : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterAndRadio, ScanFollowsWhateverTheRadioSays) {
  const AdapterCase& c = GetParam();
  sim::SimScenario scenario = sim::EchoScenario();
  if (c.Script) c.Script(scenario);
  ConnectHarness h(scenario);
  if (c.Faults) c.Faults(h.Platform());

  EXPECT_EQ(h.Connect(), c.Linked);

  std::vector<std::string> out = h.Lines(Stream::Out);
  // Guards the indexing below. A linked gadget adds more lines, so only the start of the output is
  // compared.
  ASSERT_GE(out.size(), c.PowerOnLine ? 2u : 1u);
  if (c.PowerOnLine) {
    EXPECT_EQ(out[0], PowerOnLine);
    EXPECT_EQ(out[1], ScanLine());
  } else {
    EXPECT_EQ(out[0], ScanLine());
  }
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
  EXPECT_EQ(h.Platform().CallCount(SimOp::RadioSetState), c.PowerOnRequests);
}

// Off, Unknown and Disabled each lead to one power-on request. With no radio, or when the adapter
// or radio query fails, there is no request and the scan still finds the gadget. Only a refused or
// failing power-on ends without a link, and even then the scan line appears and the error stream
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterAndRadio,
    ::testing::Values(
        AdapterCase{"RadioOnIsLeftAlone", nullptr, nullptr, false, 0},
        AdapterCase{"RadioOffIsSwitchedOn", [](auto& s) { s.Radio = RadioState::Off; }, nullptr,
                    true, 1},
        AdapterCase{"RefusedPowerOnStillScans",
                    [](auto& s) {
                      // The two settings work together: the request is made and counted, but the
                      // radio stays off and the scan hears nothing.
                      s.Radio = RadioState::Off;
                      s.PowerOn = sim::SimPowerOn::Refused;
                    },
                    nullptr, true, 1, false},
        AdapterCase{"UnknownStateCountsAsOff", [](auto& s) { s.Radio = RadioState::Unknown; },
                    nullptr, true, 1},
        AdapterCase{"DisabledRadioIsAskedToo", [](auto& s) { s.Radio = RadioState::Disabled; },
                    nullptr, true, 1},
        AdapterCase{"NoRadioSaysNothing", [](auto& s) { s.HasRadio = false; }, nullptr, false, 0},
        AdapterCase{"FailingAdapterQueryIsSwallowed", nullptr,
                    [](auto& p) { p.FailCall(SimOp::GetDefaultAdapter, ErrorCodes::Fail); }, false,
                    0},
        AdapterCase{"FailingRadioQueryIsSwallowed", nullptr,
                    [](auto& p) { p.FailCall(SimOp::GetRadio, ErrorCodes::Fail); }, false, 0},
        AdapterCase{"FailingPowerOnIsSwallowed", [](auto& s) { s.Radio = RadioState::Off; },
                    [](auto& p) { p.FailCall(SimOp::RadioSetState, ErrorCodes::AccessDenied); },
                    true, 1, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ConnectGadget, WithoutAnAdapterSaysSoOnceAndDoesNotScan) {
  sim::SimScenario scenario = sim::EchoScenario();
  // An absent adapter ends the attempt, whereas a failing adapter query in the table above still
  // goes on to the scan.
  scenario.Adapter = sim::SimAdapter::Absent;
  ConnectHarness h(scenario);

  EXPECT_FALSE(h.Connect());
  EXPECT_FALSE(h.Connect());  // each attempt reports again

  EXPECT_EQ(h.Lines(Stream::Err), (std::vector<std::string>{NoAdapterLine, NoAdapterLine}));
  EXPECT_TRUE(h.Lines(Stream::Out).empty());
  EXPECT_EQ(h.Platform().CallCount(SimOp::CreateWatcher), 0);
  EXPECT_EQ(h.Gatt.Device, nullptr);
  // Each attempt refreshes the title first, even one that ends at once.
  EXPECT_EQ(h.Console.Titles(),
            std::vector<std::string>(2,
                                     "Quorvane BLE Bridge v1.6 | BLE: Scanning... | TCP: "
                                     "Waiting (Port 2000)"));
}

// A platform without an adapter that says why, as the test sets it before each attempt.
class ScriptedNoAdapterCause final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  std::string NoAdapterCause() override { return Cause; }
  std::string Cause;
};

// Only the latest cause counts for the comparison. The third attempt repeats the second and adds
// nothing, but the sixth gives that same cause after others and is told again. The escape byte
// comes out as '?', so a cause containing a terminal sequence such as "clear screen" is shown as
// text and not carried out.
TEST(ConnectGadget, WithoutAnAdapterNamesEachNewCauseOnceThroughThePrintableFilter) {
  sim::SimScenario scenario = sim::EchoScenario();
  scenario.Adapter = sim::SimAdapter::Absent;
  ConnectHarness h(scenario);
  ScriptedNoAdapterCause platform(h.Platform());
  // Only the platform is swapped; state and console are the harness's own, so h.Lines still sees
  // the output.
  LinkContext link{h.State, h.Hooked, h.Clock, platform, h.Client};

  // (the cause the platform gives on this attempt, the line that follows the usual one)
  const std::vector<std::pair<std::string, std::string>> attempts{
      {"", ""},
      {"Bus gone: start it.", "[!] Bus gone: start it.\n"},
      {"Bus gone: start it.", ""},  // told already
      {"BlueZ \x1b[2Jdown.", "[!] BlueZ ?[2Jdown.\n"},
      {"", ""},
      {"Bus gone: start it.", "[!] Bus gone: start it.\n"},  // changed since, so told again
  };
  std::vector<std::string> expected;
  for (const auto& [cause, line] : attempts) {
    platform.Cause = cause;
    EXPECT_FALSE(PrepareAdapter(link));
    expected.push_back(NoAdapterLine);
    if (!line.empty()) expected.push_back(line);
  }
  // Six attempts give six adapter lines and three of them add a cause, nine writes in all.
  EXPECT_EQ(h.Lines(Stream::Err), expected);
}

// Whoever looks at the link under GattLinkLock sees either nothing published or all of it.
TEST(ConnectGadget, PublishesTheLinkAllAtOnce) {
  ConnectHarness h;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread watcher([&] {
    while (!done) {
      // Flag and snapshot are read under one lock. Taken separately, they could come from before
      // and after the publishing and count as torn when nothing was wrong.
      std::lock_guard lock(h.State.GattLinkLock);
      bool ready = h.State.LinkReady;
      // A plain pointer is enough here because it is used only while the lock is held.
      const LinkSnapshot* link = h.State.Link.get();
      bool complete = link && link->WriteCharacteristic &&
                      link->GadgetWriteOption == GattWriteOption::WriteWithoutResponse &&
                      link->ConnectedGadgetName == "Quorvane-Sim";
      // Torn means ready with an incomplete snapshot, or a snapshot present while the flag is
      // still down.
      if (ready ? !complete : link != nullptr) ++torn;
    }
  });
  bool linked = h.Connect();
  // Must come before the join, since the watcher loops until it sees this flag.
  done = true;
  watcher.join();

  EXPECT_TRUE(linked);
  EXPECT_EQ(torn, 0);
  // CurrentLink hands out shared ownership, so the snapshot can be examined here without the lock.
  std::shared_ptr<const LinkSnapshot> link = CurrentLink(h.State);
  EXPECT_TRUE(h.State.LinkReady);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->ConnectedGadgetName, "Quorvane-Sim");
  EXPECT_EQ(link->GadgetWriteOption, GattWriteOption::WriteWithoutResponse);
  EXPECT_NE(link->WriteCharacteristic, nullptr);
  EXPECT_NE(link->GattSession, nullptr);
}

TEST(ConnectGadget, ShowsTheLinkedTitleBeforeTheReadyLine) {
  ConnectHarness h;
  std::string titleAtReadyLine;
  // The hook runs before the text is passed on, so it catches the title as it stood just ahead of
  // the ready line. If the title changed only afterwards, the string would still hold the scanning
  // title.
  h.Hooked.BeforeOut = [&](std::string_view text) {
    if (text.starts_with("[+] BLE Encrypted & Ready")) titleAtReadyLine = h.Console.Title();
  };
  ASSERT_TRUE(h.Connect());
  EXPECT_EQ(titleAtReadyLine,
            "Quorvane BLE Bridge v1.6 | BLE: Connected (Quorvane-Sim) | TCP: Waiting (Port 2000)");
}

}  // namespace
}  // namespace quorvane::ble::testing
