/*
 * Exercises the simulator's command-line handling in two stages: arguments are first split between
 * bridge and simulator, then the simulator's share is parsed into options holding a scenario. The
 * parser returns an empty result on refusal and puts the reason in the caller's error string, so
 * the tests check the result before reading through it. Gadget settings, numeric limits and the
 * text of error messages are each probed at their edges. No bridge or simulated platform is
 * started here.
 */
#include "app/sim/sim_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::ble::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SimOptions, SplitsTheSimulatorsArgumentsFromTheBridgesKeepingTheirOrder) {
  // Both kinds are interleaved, so a split that relied on position or reordered either list would
  // fail.
  SplitArguments split =
      SplitSimArguments({"-v", "--sim-no-adapter", "Quorvane", "--sim-help", "2001"});

  EXPECT_THAT(split.BridgeArguments, ElementsAre("-v", "Quorvane", "2001"));
  EXPECT_THAT(split.SimArguments, ElementsAre("--sim-no-adapter", "--sim-help"));
}

TEST(SimOptions, GadgetSettingsBuildTheScenario) {
  std::string error;
  auto options = ParseSimOptions(
      {"--sim-gadget=Quorvane-A,rssi=-45,unpaired,pin=654321",
       "--sim-gadget=Quorvane-B,unpaired,pairing=confirm-pin,mtu=23,with-response,no-echo",
       "--sim-radio-off=refuse", "--sim-drop-after=1.5", "--sim-fail-write=3",
       "--sim-link-timing=15000,2"},
      error);
  ASSERT_TRUE(options) << error;
  const auto& gadgets = options->Scenario.Gadgets;
  ASSERT_EQ(gadgets.size(), 2u);
  EXPECT_EQ(gadgets[0].Name, "Quorvane-A");
  EXPECT_EQ(gadgets[0].Rssi, -45);
  EXPECT_FALSE(gadgets[0].Paired);
  // This gadget gives a pin but no pairing setting, and the kind must still come out as
  // ProvidePin.
  EXPECT_EQ(gadgets[0].PairingKind, DevicePairingKinds::ProvidePin);
  EXPECT_EQ(gadgets[0].Pin, "654321");
  EXPECT_EQ(gadgets[1].PairingKind, DevicePairingKinds::ConfirmPinMatch);
  EXPECT_EQ(gadgets[1].MaxPduSize, 23);
  // Only this one bit is tested; the gadget's other properties are left open.
  EXPECT_EQ(gadgets[1].Properties & GattCharacteristicProperties::WriteWithoutResponse, 0u);
  EXPECT_FALSE(gadgets[1].Echo);
  EXPECT_EQ(options->Scenario.Radio, RadioState::Off);
  EXPECT_EQ(options->Scenario.PowerOn, SimPowerOn::Refused);
  EXPECT_EQ(options->DropAfterSeconds, 1.5);
  EXPECT_EQ(options->FailWrite, 3);
  ASSERT_TRUE(options->Scenario.Timing);
  EXPECT_EQ(options->Scenario.Timing->ConnectionInterval, std::chrono::microseconds(15000));
  EXPECT_EQ(options->Scenario.Timing->PacketsPerEvent, 2);
}

TEST(SimOptions, WithoutGadgetsTheEchoGadgetIsInRange) {
  std::string error;
  auto options = ParseSimOptions({}, error);
  ASSERT_TRUE(options);
  ASSERT_EQ(options->Scenario.Gadgets.size(), 1u);
  EXPECT_EQ(options->Scenario.Gadgets[0].Name, "Quorvane-Sim");
  EXPECT_TRUE(options->Scenario.Gadgets[0].Paired);
}

TEST(SimOptions, BadOptionsAreRefusedWithAReason) {
  // Several values sit just past an accepted end: mtu 22 against 23, an interval of 4000001
  // against 4000000, 101 packets against 100. A lone 7500 lacks the packet count.
  for (const char* bad :
       {"--sim-bogus", "--sim-gadget=", "--sim-gadget=A,colour=red", "--sim-gadget=A,mtu=22",
        "--sim-gadget=A,rssi=loud", "--sim-drop-after=0", "--sim-fail-write=x",
        "--sim-radio-off=maybe", "--sim-link-timing=7500",
        // Out of range: waits that overflow the clock, or a link that never moves.
        "--sim-drop-every=1e10", "--sim-drop-every=inf", "--sim-drop-after=nan",
        "--sim-drop-every=0.0001", "--sim-link-timing=4000001,4",
        "--sim-link-timing=9223372036854775807,4", "--sim-link-timing=7500,101",
        "--sim-link-timing=7500,0"}) {
    SCOPED_TRACE(bad);
    // Declared afresh for each case, so a message left by the previous one cannot satisfy the
    // check below.
    std::string error;
    EXPECT_FALSE(ParseSimOptions({bad}, error));
    EXPECT_THAT(error, HasSubstr("--sim-"));
  }
}

TEST(SimOptions, AcceptsTheEndsOfEachRange) {
  std::string error;
  auto options = ParseSimOptions(
      {"--sim-drop-after=0.001", "--sim-drop-every=86400", "--sim-link-timing=4000000,100"}, error);
  ASSERT_TRUE(options) << error;
  // 0.001 has no exact binary form, so this holds only if parsing yields the same double as the
  // literal; going through float would break it.
  EXPECT_EQ(options->DropAfterSeconds, 0.001);
  EXPECT_EQ(options->DropEverySeconds, 86400);
  EXPECT_EQ(options->Scenario.Timing->ConnectionInterval, std::chrono::seconds(4));
  EXPECT_EQ(options->Scenario.Timing->PacketsPerEvent, 100);
}

TEST(SimOptions, PinIsSixDigitsAndAddressAtMost48Bits) {
  struct Case {
    const char* Setting;
    bool Accepted;
  };
  // Twelve hex digits make 48 bits. The limit also counts digits: 000000000001F is only 31 in
  // value, yet its thirteen digits get it refused.
  const Case cases[] = {
      {"pin=000000", true},
      {"pin=", false},
      {"pin=12345", false},
      {"pin=1234567", false},
      {"pin=12a456", false},  // typed as is at the prompt, it would pair
      {"pin=+12345", false},
      {"address=1", true},
      {"address=FFFFFFFFFFFF", true},
      {"address=", false},
      {"address=1000000000000", false},       // 49 bits
      {"address=000000000001F", false},       // 13 digits
      {"address=FFFFFFFFFFFFFFFFFF", false},  // 72 bits: was the default address
      {"address=0xC0FFEE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Setting);
    std::string error;
    std::string arg = std::string("--sim-gadget=Quorvane-A,") + c.Setting;
    auto options = ParseSimOptions({arg}, error);
    EXPECT_EQ(options.has_value(), c.Accepted);
    if (!c.Accepted) {
      EXPECT_THAT(error, HasSubstr("bad value for gadget setting"));
    }
  }
  std::string error;
  // Lower-case hex must read as the same address, and the pin's leading zero must survive, which
  // it would not if the pin were kept as a number.
  auto options = ParseSimOptions({"--sim-gadget=A,address=c0ffee00aa01,pin=012345"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->Scenario.Gadgets[0].Address, 0xC0FFEE00AA01u);
  EXPECT_EQ(options->Scenario.Gadgets[0].Pin, "012345");
}

TEST(SimOptions, ErrorsShowTheArgumentWithoutTerminalControls) {
  // Escape (0x1b) and bell (0x07) each become one question mark, while the printable rest of the
  // sequence stays. The last case shows the setting's name twice, in the whole argument and alone,
  // and both must be cleaned.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--sim-\x1b]0;x\x07", "unknown simulator option --sim-?]0;x? (see --sim-help)"},
      {"--sim-drop-every=\x1b[2J", "bad value in --sim-drop-every=?[2J (see --sim-help)"},
      {"--sim-gadget=A,\x1b[31m=1", "--sim-gadget=A,?[31m=1: unknown gadget setting \"?[31m\""},
  };
  for (const auto& [bad, expected] : cases) {
    std::string error;
    EXPECT_FALSE(ParseSimOptions({bad}, error));
    EXPECT_EQ(error, expected);
  }
}

}  // namespace
}  // namespace quorvane::ble::sim
