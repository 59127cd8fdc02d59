/*
 * Runs connect attempts against unpaired simulated gadgets and checks the pairing ceremony from
 * both ends: what the user sees and types, and what answer the platform receives. Most tests queue
 * or end the console input before calling Connect, because a prompt blocks until it can read.
 * Tests that must act while a prompt is open run Connect on a second thread and use WaitForRead to
 * know that the prompt has been reached. State.PromptActive must be down again after a ceremony,
 * however it ended.
 */
#include "link/pair_gadget.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "link/connect_test_harness.h"

namespace quorvane::ble::testing {
namespace {

using sim::SimOp;

const std::string NotPairedLine =
    "[*] Device is not paired with this PC. Initiating 6-digit PIN pairing...\n";
const std::string PairedLine = "[+] Paired and bonded with PC!\n";
const std::string PinPrompt = "[?] Enter the 6-digit PIN for your gadget: ";
// Contains the PIN itself, so it fits only gadgets scripted with 482913.
const std::string ConfirmPrompt = "[?] Confirm PIN matches [482913] (y/n): ";

// The console lines of the pairing phase: from the not-paired line up to, not including, the
// ready line.
std::vector<std::string> PairingLines(ConnectHarness& h) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const auto& line : h.Lines(Stream::Out)) {
    // The flag is set before the push, so the not-paired line is kept, while the ready line breaks
    // out before it could be added. A failed pairing has no ready line and is collected to the
    // end; with no pairing at all the result is empty.
    if (line == NotPairedLine) inside = true;
    if (line.starts_with("[+] BLE Encrypted")) break;
    if (inside) lines.push_back(line);
  }
  return lines;
}

struct CeremonyCase {
  const char* Name;
  sim::SimGadget Gadget;
  std::string Typed;  // then the input ends
  // Leaves out the paired line, which the test appends itself when Linked is true.
  std::vector<std::string> Lines;
  // Whether the handler accepted the request, which is not yet success: the PIN "48a91" is
  // accepted and passed on, but the pairing fails.
  bool Accepted;
  // Empty when nothing was accepted, and also when the request was accepted without a PIN, as in
  // the confirm cases.
  std::optional<std::string> AcceptedPin;
  bool Linked;  // on failure: the status line on standard error
};

// Asks for a kind of ceremony that the bridge does not offer, so the handler should neither prompt
// nor accept.
sim::SimGadget DisplayPinGadget() {
  sim::SimGadget gadget = UnpairedGadget("Quorvane-Show", -50);
  gadget.PairingKind = DevicePairingKinds::DisplayPin;
  return gadget;
}

class Ceremonies : public ::testing::TestWithParam<CeremonyCase> {};

TEST_P(Ceremonies, AnswerTheRequestFromTheConsole) {
  const CeremonyCase& c = GetParam();
  ConnectHarness h(ScenarioWith({c.Gadget}));
  h.Console.Type(c.Typed);
  // With the input ended, a ceremony that reads more than the case provides meets the end of input
  // instead of blocking the test.
  h.Console.EndInput();

  EXPECT_EQ(h.Connect(), c.Linked);

  ASSERT_EQ(h.Platform().Pairings().size(), 1u);
  sim::SimPairing pairing = h.Platform().Pairings()[0];
  // The offered kinds are a bit set: 13 is 1 + 4 + 8, which in the Windows numbering is
  // confirm-only, provide-PIN and confirm-PIN-match. DisplayPin, 2, is not in it.
  EXPECT_EQ(pairing.KindsOffered, 13u);
  EXPECT_EQ(pairing.MinProtectionLevel, DevicePairingProtectionLevel::EncryptionAndAuthentication);
  EXPECT_EQ(pairing.Accepted, c.Accepted);
  EXPECT_EQ(pairing.AcceptedPin, c.AcceptedPin);
  EXPECT_FALSE(h.State.PromptActive);

  std::vector<std::string> lines = c.Lines;
  if (c.Linked) {
    lines.push_back(PairedLine);
    EXPECT_TRUE(h.Lines(Stream::Err).empty());
  } else {
    EXPECT_EQ(h.Lines(Stream::Err),
              std::vector<std::string>{"[!] Pairing failed (Status: " +
                                       std::to_string(static_cast<int>(pairing.Result)) + ").\n"});
    // A failed pairing has to end the attempt before any GATT lookup.
    EXPECT_EQ(h.Platform().CallCount(SimOp::GetGattServices), 0);
  }
  EXPECT_EQ(PairingLines(h), lines);
  // The handler is registered for one ceremony only.
  EXPECT_EQ(h.Platform().CallCount(SimOp::RemovePairingRequested), 1);
}

// The typed PIN loses its surrounding blanks, so "  482913" arrives as "482913", but its length
// and digits are not checked: "48a91" goes out as it is and the gadget decides. Answering "n"
// leaves the request without an acceptance, and the pairing then fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ceremonies,
    ::testing::Values(CeremonyCase{"ConfirmOnlyIsSilent",
                                   UnpairedGadget("Quorvane-C", -50),
                                   "",
                                   {NotPairedLine},
                                   true,
                                   std::nullopt,
                                   true},
                      CeremonyCase{"TypedPin",
                                   sim::PinGadget("Quorvane-P", "482913"),
                                   "  482913\n",
                                   {NotPairedLine, PinPrompt},
                                   true,
                                   "482913",
                                   true},
                      CeremonyCase{"PinIsPassedAsTyped",
                                   sim::PinGadget("Quorvane-P", "482913"),
                                   "48a91\n",
                                   {NotPairedLine, PinPrompt},
                                   true,
                                   "48a91",
                                   false},
                      CeremonyCase{"ConfirmWithLowerY",
                                   sim::ConfirmPinGadget("Quorvane-M", "482913"),
                                   "y\n",
                                   {NotPairedLine, ConfirmPrompt},
                                   true,
                                   std::nullopt,
                                   true},
                      CeremonyCase{"ConfirmWithUpperY",
                                   sim::ConfirmPinGadget("Quorvane-M", "482913"),
                                   "Y\n",
                                   {NotPairedLine, ConfirmPrompt},
                                   true,
                                   std::nullopt,
                                   true},
                      CeremonyCase{"NoLeavesItUnanswered",
                                   sim::ConfirmPinGadget("Quorvane-M", "482913"),
                                   "n\n",
                                   {NotPairedLine, ConfirmPrompt},
                                   false,
                                   std::nullopt,
                                   false},
                      CeremonyCase{"UnofferedKindGetsNoAnswer",
                                   DisplayPinGadget(),
                                   "",
                                   {NotPairedLine},
                                   false,
                                   std::nullopt,
                                   false}),
    [](const auto& info) { return std::string(info.param.Name); });

const std::string NoInputLine =
    "[!] Pairing needs a PIN, and no console input is available: run the bridge once in a "
    "terminal to pair the gadget. Retrying without sending a PIN...\n";

std::string FailedLine(DevicePairingResultStatus status) {
  return "[!] Pairing failed (Status: " + std::to_string(static_cast<int>(status)) + ").\n";
}

struct EndedInputCase {
  const char* Name;
  sim::SimGadget Gadget;
  std::string Prompt;
  std::string WrongAnswer;  // typed once the input has ended: the input is back for one read
};

class EndedInput : public ::testing::TestWithParam<EndedInputCase> {};

// Four attempts share one harness, because the once-only notice must be remembered from one
// attempt to the next. Attempts 1, 2 and 4 find no input, while attempt 3 reads a wrong answer.
TEST_P(EndedInput, CancelsTheCeremonyAndSaysSoOnceUntilAnAnswerComes) {
  const EndedInputCase& c = GetParam();
  ConnectHarness h(ScenarioWith({c.Gadget}));
  h.Console.EndInput();
  auto attempt = [&h] {
    h.Gatt = {};  // as the supervisor releases the objects between attempts
    return h.Connect();
  };

  EXPECT_FALSE(attempt());
  EXPECT_FALSE(attempt());
  h.Console.Type(c.WrongAnswer);
  EXPECT_FALSE(attempt());  // answered: the input was there again
  EXPECT_FALSE(attempt());  // and has gone again

  std::vector<sim::SimPairing> pairings = h.Platform().Pairings();
  ASSERT_EQ(pairings.size(), 4u);
  for (size_t i : {0u, 1u, 3u}) {
    SCOPED_TRACE(i);
    // Nothing reached the gadget: no PIN, no confirmation, just the cancel.
    EXPECT_TRUE(pairings[i].Cancelled);
    EXPECT_FALSE(pairings[i].Accepted);
    EXPECT_EQ(pairings[i].AcceptedPin, std::nullopt);
    EXPECT_EQ(pairings[i].Result, DevicePairingResultStatus::PairingCanceled);
  }
  // An answer, even a wrong one or a refusal, is not a cancel, so four pairings give three cancel
  // calls.
  EXPECT_FALSE(pairings[2].Cancelled);
  EXPECT_EQ(h.Platform().CallCount(SimOp::PairingCancel), 3);

  // Attempt 1 prints the notice and its failure, attempt 2 only the failure. The answer in attempt
  // 3 makes the notice due again, so attempt 4 prints both, six lines in all.
  const std::string cancelled = FailedLine(DevicePairingResultStatus::PairingCanceled);
  EXPECT_EQ(h.Lines(Stream::Err),
            (std::vector<std::string>{NoInputLine, cancelled, cancelled,
                                      FailedLine(pairings[2].Result), NoInputLine, cancelled}));
  // The prompt's line is ended before the next attempt writes anything.
  EXPECT_NE(h.Console.AllOut().find(c.Prompt + "\n" + ScanLine()), std::string::npos);
  EXPECT_FALSE(h.State.PromptActive);
}

// Both answers must be wrong: a right one would link the gadget, and the third attempt is expected
// to fail.
INSTANTIATE_TEST_SUITE_P(
    Prompts, EndedInput,
    ::testing::Values(EndedInputCase{"PinPrompt", sim::PinGadget("Quorvane-P", "482913"), PinPrompt,
                                     "111111\n"},
                      EndedInputCase{"ConfirmPrompt", sim::ConfirmPinGadget("Quorvane-M", "482913"),
                                     ConfirmPrompt, "n\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PairGadget, InputEndedByTheStopCancelsWithoutAWord) {
  ConnectHarness h(ScenarioWith({sim::PinGadget("Quorvane-P", "482913")}));
  std::stop_source stop;
  h.Link.Stop = stop.get_token();
  std::thread attempt([&] { (void)h.Connect(); });
  ASSERT_TRUE(h.Console.WaitForRead());
  // The stop is requested before the input ends. In the other order the handler could see the end
  // of input with no stop pending and print the notice about missing input.
  stop.request_stop();
  h.Console.EndInput();
  attempt.join();

  ASSERT_EQ(h.Platform().Pairings().size(), 1u);
  EXPECT_TRUE(h.Platform().Pairings()[0].Cancelled);
  EXPECT_EQ(h.Platform().Pairings()[0].AcceptedPin, std::nullopt);
  EXPECT_EQ(h.Console.AllErr(), "");
  // The output stops right at the prompt: on this path no line break follows it.
  EXPECT_TRUE(h.Console.AllOut().ends_with(PinPrompt));
}

TEST(PairGadget, OnlyTheFirstCharacterOfTheConfirmationIsRead) {
  ConnectHarness h(ScenarioWith({sim::ConfirmPinGadget("Quorvane-M", "482913")}));
  h.Console.Type("yes please\n");

  ASSERT_TRUE(h.Connect());
  EXPECT_EQ(h.Console.ReadWord(), "es");  // the rest of the line waits for the next read
}

// A gadget that turns out to be paired already is treated like a fresh success, down to the same
// paired line.
TEST(PairGadget, AlreadyPairedResultCountsAsSuccess) {
  sim::SimGadget gadget = UnpairedGadget("Quorvane-C", -50);
  gadget.PairingResult = DevicePairingResultStatus::AlreadyPaired;
  ConnectHarness h(ScenarioWith({gadget}));

  EXPECT_TRUE(h.Connect());
  EXPECT_EQ(PairingLines(h), (std::vector<std::string>{NotPairedLine, PairedLine}));
}

TEST(PairGadget, FailedStatusEndsTheAttemptButKeepsTheDevice) {
  sim::SimGadget gadget = UnpairedGadget("Quorvane-C", -50);
  gadget.PairingResult = DevicePairingResultStatus::Failed;
  ConnectHarness h(ScenarioWith({gadget}));

  EXPECT_FALSE(h.Connect());

  // 19 is the numeric value of DevicePairingResultStatus::Failed.
  EXPECT_EQ(h.Lines(Stream::Err), std::vector<std::string>{"[!] Pairing failed (Status: 19).\n"});
  EXPECT_NE(h.Gatt.Device, nullptr);
  // Still empty because the attempt ended before the GATT phase; the device stays for whoever
  // releases the attempt's objects.
  EXPECT_EQ(h.Gatt.NotifyCharacteristic, nullptr);
  EXPECT_FALSE(h.State.LinkReady);
}

TEST(PairGadget, PlatformErrorOfThePairingLeavesTheAttempt) {
  ConnectHarness h(ScenarioWith({UnpairedGadget("Quorvane-C", -50)}));
  // Here the pairing call itself throws instead of returning a status, so there is no status to
  // print and the error passes through Connect.
  h.Platform().FailCall(SimOp::PairAsync, ErrorCodes::Cancelled);

  EXPECT_THROW(h.Connect(), PlatformError);
  EXPECT_TRUE(h.Lines(Stream::Err).empty());
}

TEST(PairGadget, HoldsThePromptFlagWhileAskingForThePin) {
  ConnectHarness h(ScenarioWith({sim::PinGadget("Quorvane-P", "482913")}));
  bool linked = false;
  std::thread attempt([&] { linked = h.Connect(); });
  ASSERT_TRUE(h.Console.WaitForRead());
  // The other thread is held in its console read until the PIN is typed below, so the flag can be
  // checked without a race.
  EXPECT_TRUE(h.State.PromptActive);
  h.Console.Type("482913\n");
  attempt.join();

  EXPECT_TRUE(linked);
  EXPECT_FALSE(h.State.PromptActive);
}

TEST(PairGadget, ClearsThePromptFlagWhenTheHandlerFails) {
  ConnectHarness h(ScenarioWith({sim::PinGadget("Quorvane-P", "482913")}));
  // The accept fails inside the pairing handler. That error stays with the platform, which records
  // it in HandlerFailed, so Connect returns false instead of throwing. The prompt flag has to be
  // cleared on this path too, or it would stay set after the prompt is gone.
  h.Platform().FailCall(SimOp::PairingAccept, ErrorCodes::Fail);
  h.Console.Type("482913\n");

  EXPECT_FALSE(h.Connect());

  ASSERT_EQ(h.Platform().Pairings().size(), 1u);
  EXPECT_TRUE(h.Platform().Pairings()[0].HandlerFailed);
  EXPECT_FALSE(h.State.PromptActive);
}

}  // namespace
}  // namespace quorvane::ble::testing
