/*
 * Runs SelectGadget against simulated scans and checks which gadget it picks, what it prints and
 * which devices stay open; the helpers for matching, parsing and list lines are also tested
 * directly. A scenario goes into a ConnectHarness, Select makes one attempt on it, and the
 * recorded console lines and h.Gatt.Device are compared afterwards. Tests that act while the
 * question is open run the attempt on a second thread, wait until it blocks in the console read,
 * and join it before using the result.
 */
#include "link/select_gadget.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "link/connect_test_harness.h"
#include "link/selection_prompt.h"

namespace quorvane::ble::testing {
namespace {

using sim::NameOnlyReport;
using sim::SimOp;
using sim::SimReport;
using sim::UuidOnlyReport;

struct Selected {
  bool Chosen;
  std::string Name;
};

// Puts the filter into the shared state first, because SelectGadget takes no filter argument, and
// passes h.Gatt.Device as the output so that tests can inspect it later. Exceptions pass through;
// tests that expect one call SelectGadget directly.
Selected Select(ConnectHarness& h, const std::string& filter = "Quorvane") {
  std::string name;
  h.State.GadgetNameFilter = filter;
  bool chosen = SelectGadget(h.Link, h.Gatt.Device, name, h.Watcher);
  return {chosen, name};
}

// ---- Which advertisements qualify ----

struct FilterCase {
  // Becomes the test's name suffix through the lambda at the instantiation, so it must be unique
  // in the suite and hold only letters, digits and underscores.
  const char* Name;
  std::string Filter;
  SimReport Report;
  bool Qualifies;
};

class ScanFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ScanFilter, RecordsOnlyQualifyingGadgets) {
  const FilterCase& c = GetParam();
  sim::SimGadget gadget = UnpairedGadget("Probe", -55);
  // The case's single report replaces the gadget's own, so the name Probe must not count:
  // EmptyFilterNeedsAName expects a rejection although the gadget has a name.
  gadget.Reports = {c.Report};
  ConnectHarness h(ScenarioWith({gadget}));

  Selected selected = Select(h, c.Filter);

  std::vector<std::string> out = h.Lines(Stream::Out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], ScanLine(c.Filter));
  EXPECT_EQ(selected.Chosen, c.Qualifies);
  if (c.Qualifies) {
    ASSERT_GE(out.size(), 2u);
    EXPECT_TRUE(out[1].starts_with("  -> Discovered: ")) << out[1];
  } else {
    // Nothing found: the attempt ends silently after the scan line.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(h.Lines(Stream::Err).empty());
    EXPECT_EQ(h.Gatt.Device, nullptr);
  }
}

SimReport Named(const std::string& name) {
  return NameOnlyReport(name, -55);
}

// The name Other qualifies with the service UUID and fails with the characteristic UUID, so that
// one UUID counts whatever the name is. An empty filter accepts any name except a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFilter,
    ::testing::Values(FilterCase{"ExactName", "Quorvane", Named("Quorvane"), true},
                      FilterCase{"InsideOtherText", "Quorvane", Named("My-Quorvane-42"), true},
                      FilterCase{"LowerCaseDoesNotMatch", "Quorvane", Named("quorvane"), false},
                      FilterCase{"SevenLetterPrefixDoesNotMatch", "Quorvane", Named("Quorvan"),
                                 false},
                      FilterCase{"EmptyFilterMatchesAnyName", "", Named("Anything"), true},
                      FilterCase{"EmptyFilterNeedsAName", "", SimReport{"", {}, -55}, false},
                      FilterCase{"UuidAloneQualifies", "Quorvane", UuidOnlyReport(-55), true},
                      FilterCase{"UuidUnderAnotherName", "Quorvane",
                                 SimReport{"Other", {UartServiceUuid}, -55}, true},
                      FilterCase{"OtherUuidDoesNotQualify", "Quorvane",
                                 SimReport{"Other", {UartCharacteristicUuid}, -55}, false},
                      FilterCase{"Utf8FilterInsideUtf8Name", "Größe", Named("Meine Größe 2"), true},
                      FilterCase{"Utf8IsCaseSensitiveToo", "größe", Named("Größe"), false}),
    [](const auto& info) { return std::string(info.param.Name); });

// The first argument is the name, the second the filter, which must occur as an unbroken run
// inside the name. An empty name is refused even for an empty filter, although a plain substring
// search would succeed there.
TEST(NameMatches, ComparesWholeNamesAndRuns) {
  EXPECT_TRUE(NameMatches("Quorvane", "Quorvane"));
  EXPECT_FALSE(NameMatches("Quor", "Quorvane"));  // a filter longer than the name
  EXPECT_FALSE(NameMatches("", ""));
  EXPECT_TRUE(NameMatches("x", ""));
}

// A gadget that sends the UUID in its advertisements and its name only in scan responses is
// recorded once; the name is filled in later and the strongest signal is kept.
TEST(SelectGadget, MergesTheReportsOfOneGadget) {
  sim::SimGadget gadget = UnpairedGadget("Quorvane-X", -50);
  gadget.Address = 0x00000A0B0C;
  // The first report creates the candidate, unnamed at -70, and prints the discovery line. The
  // second adds the name and lifts the signal to -50; the third, at -80, must not lower it again.
  gadget.Reports = {UuidOnlyReport(-70), NameOnlyReport("Quorvane-X", -50), UuidOnlyReport(-80)};
  ConnectHarness h(ScenarioWith({gadget}));

  Selected selected = Select(h);

  ASSERT_TRUE(selected.Chosen);
  EXPECT_EQ(selected.Name, "Quorvane-X");
  EXPECT_EQ(h.Lines(Stream::Out),
            (std::vector<std::string>{
                ScanLine(),
                "  -> Discovered: (Unnamed) [0xa0b0c] (RSSI: -70 dBm)\n",
                "[*] Found 1 unpaired gadget: Quorvane-X [0xa0b0c] (RSSI: -50 dBm)\n",
            }));
  EXPECT_NE(h.Gatt.Device, nullptr);
}

// Scan responses that carry a non-matching name and no UUID do not qualify: the candidate stays
// unnamed and its strongest signal is that of its qualifying reports; the name comes from the
// device instead.
TEST(SelectGadget, UnnamedCandidateTakesTheDeviceName) {
  sim::SimGadget gadget = UnpairedGadget("Other", -40);
  gadget.Reports = {UuidOnlyReport(-70), NameOnlyReport("Other", -40)};
  ConnectHarness h(ScenarioWith({gadget}));

  Selected selected = Select(h);

  ASSERT_TRUE(selected.Chosen);
  EXPECT_EQ(selected.Name, "Other");
  std::vector<std::string> out = h.Lines(Stream::Out);
  ASSERT_EQ(out.size(), 3u);
  // This line is built from the candidate, so it says (Unnamed) although the name handed back is
  // Other. If the non-qualifying report were merged, -40 would show here.
  EXPECT_EQ(out[2], "[*] Found 1 unpaired gadget: (Unnamed) [0xc0ffee000001] (RSSI: -70 dBm)\n");
}

TEST(SelectGadget, ShowsNamesFromTheAirOnlyAsPrintableText) {
  // The name holds an escape sequence that would set a terminal's title. Each of its two control
  // characters must come out as a question mark, with the printable text between them kept.
  sim::SimGadget gadget = UnpairedGadget("Quorvane\x1b]0;owned\x07", -50);
  ConnectHarness h(ScenarioWith({gadget}));

  ASSERT_TRUE(Select(h).Chosen);

  for (const std::string& line : h.Lines(Stream::Out))
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_NE(h.Console.AllOut().find("Quorvane?]0;owned?"), std::string::npos);
}

// ---- Already-paired shortcut ----

TEST(SelectGadget, FirstPairedGadgetInOrderOfSightingWins) {
  // Sighted in scenario order: a strong unpaired one, then two paired ones.
  sim::SimGadget weak = sim::EchoGadget("Quorvane-Weak");
  // The weakest of the three signals on purpose: picking by strength would give Quorvane-Strong at
  // -40 or, among the paired ones, Quorvane-B at -45.
  weak.Rssi = -90;
  sim::SimGadget strong = sim::EchoGadget("Quorvane-B");
  strong.Rssi = -45;
  ConnectHarness h(ScenarioWith({UnpairedGadget("Quorvane-Strong", -40), weak, strong}));

  Selected selected = Select(h);

  ASSERT_TRUE(selected.Chosen);
  EXPECT_EQ(selected.Name, "Quorvane-Weak");
  std::string out = h.Console.AllOut();
  EXPECT_NE(out.find("[*] Connecting to already-paired device: Quorvane-Weak [0xc0ffee000002]\n"),
            std::string::npos);
  EXPECT_EQ(out.find("[?]"), std::string::npos);
  EXPECT_EQ(out.find("Multiple"), std::string::npos);
  // The probes are closed; only the chosen gadget's fresh device stays open.
  EXPECT_EQ(h.Platform().OpenDevices("Quorvane-Strong"), 0);
  EXPECT_EQ(h.Platform().OpenDevices("Quorvane-Weak"), 1);
  EXPECT_EQ(h.Platform().OpenDevices("Quorvane-B"), 0);
}

TEST(SelectGadget, AProbeThatFailsIsSkipped) {
  ConnectHarness h(ScenarioWith({sim::EchoGadget("Quorvane-A"), sim::EchoGadget("Quorvane-B")}));
  // Only Quorvane-A's first pairing check fails. Being sighted first, it would otherwise win, so
  // choosing Quorvane-B shows that the error moved the search on instead of ending it.
  h.Platform().FailCall(SimOp::DeviceIsPaired, ErrorCodes::Fail, 1, "Quorvane-A");

  Selected selected = Select(h);

  ASSERT_TRUE(selected.Chosen);
  EXPECT_EQ(selected.Name, "Quorvane-B");
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
}

TEST(SelectGadget, ReportsAChosenGadgetWithoutADevice) {
  sim::SimGadget gadget = UnpairedGadget("Quorvane-Ghost", -50);
  // A lookup that yields no device gives false and one error line, whereas a lookup that fails
  // throws, as the ChosenDevice case below shows.
  gadget.DeviceLookupReturnsNone = true;
  ConnectHarness h(ScenarioWith({gadget}));

  EXPECT_FALSE(Select(h).Chosen);

  EXPECT_EQ(h.Lines(Stream::Err),
            std::vector<std::string>{"[!] Failed to instantiate BluetoothLEDevice.\n"});
  EXPECT_EQ(h.Gatt.Device, nullptr);
}

// Platform errors of the scan itself and of the chosen gadget's device leave the attempt.
struct EscapingCase {
  const char* Name;
  SimOp Op;
  int Nth;
};

class SelectGadgetErrors : public ::testing::TestWithParam<EscapingCase> {};

TEST_P(SelectGadgetErrors, LeaveTheAttempt) {
  sim::SimGadget gadget = sim::EchoGadget();
  gadget.Reports = {UuidOnlyReport(-60)};  // unnamed: the device's name is read
  ConnectHarness h(ScenarioWith({gadget}));
  h.Platform().FailCall(GetParam().Op, ErrorCodes::Fail, GetParam().Nth);

  std::string name;
  // The filter stays as the harness set it, which does not matter here: the service UUID qualifies
  // the gadget under any filter.
  EXPECT_THROW(SelectGadget(h.Link, h.Gatt.Device, name, h.Watcher), PlatformError);
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectGadgetErrors,
    ::testing::Values(EscapingCase{"CreateWatcher", SimOp::CreateWatcher, 1},
                      EscapingCase{"ScanningMode", SimOp::WatcherSetScanningMode, 1},
                      EscapingCase{"AddReceived", SimOp::WatcherAddReceived, 1},
                      EscapingCase{"Start", SimOp::WatcherStart, 1},
                      EscapingCase{"Stop", SimOp::WatcherStop, 1},
                      // The first lookup is the already-paired probe; the second is the choice.
                      EscapingCase{"ChosenDevice", SimOp::FromBluetoothAddress, 2},
                      EscapingCase{"DeviceName", SimOp::DeviceName, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Late deliveries ----

// ---- The prompt ----

// Three unpaired gadgets, sighted in an order that differs from their signal strength.
sim::SimScenario ThreeUnpaired() {
  return ScenarioWith({UnpairedGadget("Quorvane-Mid", -60),
                       UnpairedGadget("Quorvane-Far-Away-In-The-Garden", -80),
                       UnpairedGadget("Quorvane-Near", -40)});
}

// Addresses follow the order of sighting and ranks follow the signal, hence the endings 3, 1, 2.
// The 31-character name overruns its 20-character column and is printed whole, not cut.
const std::vector<std::string> RankedList = {
    "\n[*] Multiple unpaired BLE gadgets found (ranked strongest to weakest):\n",
    "  [1] Quorvane-Near        [0xc0ffee000003]  RSSI: -40 dBm\n",
    "  [2] Quorvane-Mid         [0xc0ffee000001]  RSSI: -60 dBm\n",
    "  [3] Quorvane-Far-Away-In-The-Garden [0xc0ffee000002]  RSSI: -80 dBm\n",
};
const std::string Question = "[?] Select a device number (1-3, or 0 to rescan): ";
const std::string Invalid = "[!] Invalid selection.\n";

// Needs at least four output lines, which ThreeUnpaired provides; the iterator arithmetic does not
// check.
std::vector<std::string> AfterDiscovery(ConnectHarness& h) {
  std::vector<std::string> out = h.Lines(Stream::Out);
  return {out.begin() + 4, out.end()};  // past the scan line and three discovery lines
}

TEST(SelectGadget, RanksTheCandidatesAndRepeatsTheQuestionUntilAValidAnswer) {
  ConnectHarness h(ThreeUnpaired());
  // Three answers are refused: abc is no number, 4 is past the list, and -1 wraps to 4294967295,
  // also past it. 2x then reads as 2, the second rank, so the question appears four times in all.
  h.Console.Type("abc\n4\n-1\n2x\n");

  Selected selected = Select(h);

  ASSERT_TRUE(selected.Chosen);
  EXPECT_EQ(selected.Name, "Quorvane-Mid");
  std::vector<std::string> expected = RankedList;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {Question, Invalid});
  expected.push_back(Question);
  EXPECT_EQ(AfterDiscovery(h), expected);
  EXPECT_FALSE(h.State.PromptActive);
}

TEST(SelectGadget, ZeroEndsTheAttemptForARescan) {
  ConnectHarness h(ThreeUnpaired());
  h.Console.Type("0\n");

  EXPECT_FALSE(Select(h).Chosen);

  EXPECT_EQ(h.Gatt.Device, nullptr);
  EXPECT_FALSE(h.State.PromptActive);
  // A choice would look up a fresh device and make this 4.
  EXPECT_EQ(h.Platform().CallCount(SimOp::FromBluetoothAddress), 3);  // the probes only
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
}

TEST(SelectGadget, EndedInputChoosesTheStrongestGadgetOnce) {
  ConnectHarness h(ThreeUnpaired());
  // ReadWord skips white space, so blank lines are neither an answer nor an invalid one. The
  // single read runs on to the end of the input, which is why the question appears once.
  h.Console.Type("  \n\n");
  h.Console.EndInput();

  Selected selected = Select(h);

  ASSERT_TRUE(selected.Chosen);
  EXPECT_EQ(selected.Name, "Quorvane-Near");
  std::vector<std::string> expected = RankedList;
  expected.push_back(Question);
  expected.push_back(
      "\n[*] No console input: choosing the strongest gadget, Quorvane-Near [0xc0ffee000003].\n");
  EXPECT_EQ(AfterDiscovery(h), expected);
  EXPECT_FALSE(h.State.PromptActive);
}

TEST(SelectGadget, InputEndedByTheStopChoosesNothing) {
  // The bridge's stop ends the console's input: that is nobody's answer, and no gadget is chosen.
  ConnectHarness h(ThreeUnpaired());
  std::stop_source stop;
  h.Link.Stop = stop.get_token();
  Selected selected{};
  std::thread attempt([&] { selected = Select(h); });
  // Makes sure the attempt has reached the question; an earlier stop would test the scan instead.
  ASSERT_TRUE(h.Console.WaitForRead());
  // The stop must be requested before the input ends. The other way round, the attempt could wake
  // to ended input with no stop in sight and choose the strongest gadget, as in the test above.
  stop.request_stop();
  h.Console.EndInput();
  attempt.join();

  EXPECT_FALSE(selected.Chosen);

  std::vector<std::string> expected = RankedList;
  expected.push_back(Question);
  EXPECT_EQ(AfterDiscovery(h), expected);
  EXPECT_EQ(h.Gatt.Device, nullptr);
  EXPECT_FALSE(h.State.PromptActive);
}

TEST(SelectGadget, HoldsThePromptFlagOnlyWhileAsking) {
  ConnectHarness h(ThreeUnpaired());
  Selected selected{};
  std::thread attempt([&] { selected = Select(h); });
  ASSERT_TRUE(h.Console.WaitForRead());
  // Nothing has been typed yet, so the other thread is still held inside the read while the flag
  // is checked.
  EXPECT_TRUE(h.State.PromptActive);
  h.Console.Type("3\n");
  attempt.join();

  EXPECT_EQ(selected.Name, "Quorvane-Far-Away-In-The-Garden");
  EXPECT_FALSE(h.State.PromptActive);
}

TEST(SelectGadget, ClearsThePromptFlagWhenTheReadFails) {
  ConnectHarness h(ThreeUnpaired());
  // The exception leaves SelectGadget unchanged, so the flag has to be cleared during unwinding
  // and not just after an answer.
  h.Hooked.BeforeRead = [] { throw std::runtime_error("console gone"); };

  std::string name;
  EXPECT_THROW(SelectGadget(h.Link, h.Gatt.Device, name, h.Watcher), std::runtime_error);
  EXPECT_FALSE(h.State.PromptActive);
}

// ---- Late deliveries ----

// The platform keeps delivering after Stop (the scan's reports once more, then a new gadget)
// while the user looks at the list, and the registration could not be removed: none of it may
// reach the list being shown and chosen from.
TEST(SelectGadget, IgnoresReportsDeliveredAfterTheScan) {
  sim::SimScenario scenario = ThreeUnpaired();
  scenario.StrayReportsAfterStop = true;
  ConnectHarness h(scenario);
  // Keeps the handler registered. Unlike a failing Stop, a failing removal does not end the
  // attempt.
  h.Platform().FailCall(SimOp::WatcherRemoveReceived, ErrorCodes::Fail);

  Selected selected{};
  std::thread attempt([&] { selected = Select(h); });
  ASSERT_TRUE(h.Console.WaitForRead());
  AdvertisementReceivedEventArgs stray;
  stray.LocalName = "Quorvane-Late";
  stray.BluetoothAddress = 0x1234;
  // Stronger than the best candidate at -40, and the name fits the filter: if this report got into
  // the list it would rank first, and the answer 1 would pick it.
  stray.RawSignalStrengthInDBm = -10;
  h.Platform().SimulateStrayAdvertisement(stray);
  h.Platform().Drain();
  h.Console.Type("1\n");
  attempt.join();

  EXPECT_EQ(selected.Name, "Quorvane-Near");
  std::vector<std::string> expected = RankedList;
  expected.push_back(Question);
  EXPECT_EQ(AfterDiscovery(h), expected);
  EXPECT_EQ(h.Console.AllOut().find("Quorvane-Late"), std::string::npos);
  EXPECT_EQ(h.Platform().HandlerFailures(), 0);
}

// ---- Pieces of the prompt ----

struct ParseCase {
  std::string Word;
  // Empty when the word is no usable number. It must stay distinct from 0, which is a valid answer
  // that asks for a rescan.
  std::optional<uint32_t> Value;
};

class ParseSelectionCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSelectionCases, ReadsLikeAnUnsigned32BitConversion) {
  EXPECT_EQ(ParseSelection(GetParam().Word), GetParam().Value) << GetParam().Word;
}

// A minus sign negates modulo 2^32, so -1 gives 4294967295 and -4294967295 gives 1. Text after the
// digits is ignored, but text before them, a lone sign or a magnitude above 4294967295 yields no
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSelectionCases,
    ::testing::Values(ParseCase{"2", 2}, ParseCase{"2x", 2}, ParseCase{"007", 7},
                      ParseCase{"+3", 3}, ParseCase{"-0", 0}, ParseCase{"-1", 4294967295u},
                      ParseCase{"-4294967295", 1}, ParseCase{"4294967295", 4294967295u},
                      ParseCase{"4294967296", std::nullopt},
                      ParseCase{"99999999999999999999999", std::nullopt},
                      ParseCase{"abc", std::nullopt}, ParseCase{"x2", std::nullopt},
                      ParseCase{"-", std::nullopt}, ParseCase{"+-1", std::nullopt}));

// Short gets 15 spaces of padding plus the one that separates the columns; a name of exactly
// twenty characters gets the separator alone. The index is not padded, so 12 shifts its line by
// one.
TEST(CandidateListLine, PadsNamesToTwentyCharacters) {
  EXPECT_EQ(CandidateListLine(1, {0xab, "Short", -5}),
            "  [1] Short                [0xab]  RSSI: -5 dBm\n");
  EXPECT_EQ(CandidateListLine(12, {0x1, "", 0}),
            "  [12] (Unnamed)            [0x1]  RSSI: 0 dBm\n");
  EXPECT_EQ(CandidateListLine(2, {0x1, "Exactly-Twenty-Chars", -1}),
            "  [2] Exactly-Twenty-Chars [0x1]  RSSI: -1 dBm\n");
  // Characters, not bytes: "Größe" is five characters in seven bytes.
  EXPECT_EQ(CandidateListLine(3, {0x1, "Größe", -1}),
            "  [3] Größe                [0x1]  RSSI: -1 dBm\n");
}

}  // namespace
}  // namespace quorvane::ble::testing
