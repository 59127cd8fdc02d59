/*
 * Turns the simulator's command-line options into a simulated scenario and the faults to inject
 * into it. SplitSimArguments first sorts the command line by prefix; ParseSimOptions expects just
 * the prefixed half, cuts each argument at its first equals sign and picks a branch by name. A
 * gadget description goes on to ParseGadget, which works through its comma-separated settings in
 * the same way. The first bad argument ends the parse with a message in error, and no partly
 * filled options are returned.
 */
#include "app/sim/sim_options.h"

#include <charconv>
#include <string_view>

#include "console/printable.h"

namespace quorvane::ble::sim {

namespace {

// ParseSimOptions cuts this many characters off each argument without looking at them, so its
// arguments must have passed the starts_with test in SplitSimArguments.
constexpr std::string_view Prefix = "--sim-";

// Succeeds when the whole text is one number that fits T. from_chars stops at the first character
// it cannot use, so "12x" leaves end short of the text and fails; an empty text, a leading space
// or a plus sign fails too. A failure may still have changed value ("12x" stores 12), so callers
// must go by the result.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The range of the drop options' SECONDS; beyond it the wait would not fit the clock, and a
// link dropped more often than every millisecond is no longer a link.
constexpr double MinDropSeconds = 0.001;
constexpr double MaxDropSeconds = 86400;
// The range of --sim-link-timing: up to the longest connection interval a link may have (4 s),
// and a sane number of packets per event.
constexpr int64_t MaxIntervalMicros = 4'000'000;
constexpr int MaxPacketsPerEvent = 100;

// Sets seconds on success alone, so a refused text leaves the option unset. "0.5" passes; "0",
// "nan" and an empty text fail.
bool ParseSeconds(std::string_view text, std::optional<double>& seconds) {
  double value = 0;
  // Written so that NaN fails too.
  if (!ParseNumber(text, value) || !(value >= MinDropSeconds && value <= MaxDropSeconds)) {
    return false;
  }
  seconds = value;
  return true;
}

// A PIN as the bridge's prompt asks for it: exactly 6 decimal digits.
bool IsSixDigitPin(std::string_view text) {
  return text.size() == 6 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A Bluetooth address of at most 48 bits: 1 to 12 hex digits.
bool ParseAddress(std::string_view text, uint64_t& address) {
  // Twelve hex digits of 4 bits each make 48 bits, so the length check alone keeps the address in
  // range. A 0x prefix is refused: in "0x1F" the parse reads the 0 and stops at the x.
  constexpr size_t MaxHexDigits = 12;
  if (text.empty() || text.size() > MaxHexDigits) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), address, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Names must match exactly, in lower case. nullopt stands for an unknown name, which keeps it
// apart from None, a valid kind.
std::optional<uint32_t> PairingKindNamed(std::string_view name) {
  if (name == "none") return DevicePairingKinds::None;
  if (name == "confirm-only") return DevicePairingKinds::ConfirmOnly;
  if (name == "pin") return DevicePairingKinds::ProvidePin;
  if (name == "confirm-pin") return DevicePairingKinds::ConfirmPinMatch;
  if (name == "display-pin") return DevicePairingKinds::DisplayPin;
  return std::nullopt;
}

// NAME[,key[=value]...]
bool ParseGadget(std::string_view description, SimGadget& gadget, std::string& error) {
  size_t comma = description.find(',');
  // Starting from the echo gadget gives every setting that is not mentioned its default. Without a
  // comma, substr takes the whole description as the name and the loop below is skipped.
  gadget = EchoGadget(std::string(description.substr(0, comma)));
  if (gadget.Name.empty()) {
    error = "a gadget needs a name";
    return false;
  }
  bool kindGiven = false;
  bool pinGiven = false;
  while (comma != std::string_view::npos) {
    // Drops the part already handled together with its comma. With "Foo,rssi=-70,unpaired" the
    // first pass cuts 4 characters, finds the next comma at 8 and takes "rssi=-70"; the second
    // takes "unpaired", finds no further comma and is the last.
    description.remove_prefix(comma + 1);
    comma = description.find(',');
    std::string_view item = description.substr(0, comma);
    size_t equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? "" : item.substr(equals + 1);
    bool ok = true;
    if (key == "rssi") {
      ok = ParseNumber(value, gadget.Rssi);
    } else if (key == "unpaired") {
      gadget.Paired = false;
    } else if (key == "pairing") {
      auto kind = PairingKindNamed(value);
      ok = kind.has_value();
      if (ok) gadget.PairingKind = *kind;
      kindGiven = true;
    } else if (key == "pin") {
      ok = IsSixDigitPin(value);
      gadget.Pin = std::string(value);
      pinGiven = true;
    } else if (key == "mtu") {
      // 23 bytes is the smallest ATT MTU on a Bluetooth LE link.
      ok = ParseNumber(value, gadget.MaxPduSize) && gadget.MaxPduSize >= 23;
    } else if (key == "no-session") {
      gadget.HasSession = false;
    } else if (key == "with-response") {
      // Clears this one bit and leaves the gadget's other properties as they are.
      gadget.Properties &= ~GattCharacteristicProperties::WriteWithoutResponse;
    } else if (key == "no-echo") {
      gadget.Echo = false;
    } else if (key == "address") {
      ok = ParseAddress(value, gadget.Address);
    } else {
      error = "unknown gadget setting \"" + std::string(key) + "\"";
      return false;
    }
    if (!ok) {
      error = "bad value for gadget setting \"" + std::string(key) + "\"";
      return false;
    }
  }
  // Decided after the loop so that the order of the settings does not matter: a pin alone means
  // the PIN is typed, while "pin=111111,pairing=confirm-pin" keeps confirm-pin.
  if (pinGiven && !kindGiven) gadget.PairingKind = DevicePairingKinds::ProvidePin;
  return true;
}

}  // namespace

// Each half keeps the order typed, which counts: gadgets are listed in that order, and a repeated
// option such as --sim-fail-write takes its last value.
SplitArguments SplitSimArguments(const std::vector<std::string>& args) {
  SplitArguments split;
  for (const std::string& arg : args) {
    (arg.starts_with(Prefix) ? split.SimArguments : split.BridgeArguments).push_back(arg);
  }
  return split;
}

std::optional<SimOptions> ParseSimOptions(const std::vector<std::string>& args,
                                          std::string& error) {
  SimOptions options;
  // The list must hold just the gadgets asked for; the default one is added after the loop if
  // there were none.
  options.Scenario.Gadgets.clear();
  for (const std::string& arg : args) {
    std::string_view text = arg;
    text.remove_prefix(Prefix.size());
    size_t equals = text.find('=');
    std::string_view name = text.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? "" : text.substr(equals + 1);
    bool hasValue = equals != std::string_view::npos;
    bool ok = true;
    if (name == "help") {
      // Parsing goes on after this, so a bad option later on the line still refuses the whole
      // command line.
      options.ShowHelp = true;
    } else if (name == "gadget" && hasValue) {
      SimGadget gadget;
      ok = ParseGadget(value, gadget, error);
      if (!ok) {
        // ParseGadget names only the setting, so the argument is put in front. Both may hold text
        // as typed, hence the printable filter over the whole message.
        error = PrintableText(arg + ": " + error);
        return std::nullopt;
      }
      options.Scenario.Gadgets.push_back(std::move(gadget));
    } else if (name == "no-adapter" && !hasValue) {
      options.Scenario.Adapter = SimAdapter::Absent;
    } else if (name == "radio-off") {
      options.Scenario.Radio = RadioState::Off;
      if (value == "refuse") {
        options.Scenario.PowerOn = SimPowerOn::Refused;
      } else {
        // Only the bare option or "refuse" will do; "--sim-radio-off=" has an empty value and is
        // refused.
        ok = !hasValue;
      }
    } else if (name == "no-radio" && !hasValue) {
      options.Scenario.HasRadio = false;
    } else if (name == "drop-after") {
      ok = ParseSeconds(value, options.DropAfterSeconds);
    } else if (name == "drop-every") {
      ok = ParseSeconds(value, options.DropEverySeconds);
    } else if (name == "fail-write") {
      // Zero is refused because in SimOptions it means that no write fails.
      ok = ParseNumber(value, options.FailWrite) && options.FailWrite > 0;
    } else if (name == "fail-write-status") {
      ok = ParseNumber(value, options.FailWriteStatus) && options.FailWriteStatus > 0;
    } else if (name == "write-log") {
      options.WriteLog = std::string(value);
      ok = !options.WriteLog.empty();
    } else if (name == "link-timing") {
      SimLinkTiming timing;
      if (hasValue) {
        size_t comma = value.find(',');
        int64_t micros = 0;
        // The comma test must come before the second substr: without a comma, npos + 1 wraps to 0
        // and the interval would be read again as the packet count. "7500,4" gives 7500
        // microseconds and 4 packets; "7500" alone is refused.
        ok = ParseNumber(value.substr(0, comma), micros) && micros > 0 &&
             micros <= MaxIntervalMicros && comma != std::string_view::npos &&
             ParseNumber(value.substr(comma + 1), timing.PacketsPerEvent) &&
             timing.PacketsPerEvent > 0 && timing.PacketsPerEvent <= MaxPacketsPerEvent;
        timing.ConnectionInterval = std::chrono::microseconds(micros);
      }
      // Without a value, timing still holds its own defaults, and setting it is what turns the
      // pacing on.
      options.Scenario.Timing = timing;
    } else if (name == "stray-reports" && !hasValue) {
      options.Scenario.StrayReportsAfterStop = true;
    } else {
      error = "unknown simulator option " + PrintableText(arg) + " (see --sim-help)";
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value in " + PrintableText(arg) + " (see --sim-help)";
      return std::nullopt;
    }
  }
  if (options.Scenario.Gadgets.empty()) options.Scenario.Gadgets.push_back(EchoGadget());
  return options;
}

// The ranges in this text are written by hand: a change to the drop, interval or packet limits
// above, or to an option's name, must be repeated here.
std::string SimHelpText() {
  return R"(quorvane_relay_sim: the bridge on a simulated Bluetooth platform.
Usage: quorvane_relay_sim [bridge arguments] [--sim-... options]
The bridge arguments are the bridge's own (-v, name filter, TCP port). Simulator options:

  --sim-help                  print this text and exit
  --sim-gadget=NAME[,SETTING...]
                              a gadget in range (repeatable; default: one echo gadget
                              "Quorvane-Sim": paired, MTU 247, writes without response,
                              every write echoed back as notifications; a write waits
                              while 32 echoes are still on their way). Settings:
      rssi=DBM                signal strength of its advertisements (default -60)
      unpaired                not yet paired with this machine
      pairing=KIND            the ceremony it asks for: none, confirm-only (default),
                              pin (the PIN is typed), confirm-pin (a PIN is shown to
                              confirm), display-pin
      pin=DIGITS              the PIN it expects or shows, 6 decimal digits (default
                              123456; alone it implies pairing=pin)
      mtu=BYTES               ATT MTU, at least 23 (default 247)
      no-session              no GATT session (the bridge then writes 20-byte chunks)
      with-response           writes need a response (no write-without-response)
      no-echo                 does not echo writes
      address=HEX             its Bluetooth address, 1 to 12 hex digits
  --sim-no-adapter            the machine has no Bluetooth adapter
  --sim-radio-off[=refuse]    the radio is off; switching it on works, or is refused
  --sim-no-radio              the adapter reports no radio
  --sim-drop-after=SECONDS    every link drops once, this long after start
  --sim-drop-every=SECONDS    every link drops at this period
                              (SECONDS: 0.001 to 86400)
                              (SIGUSR1 always drops every link at once)
  --sim-fail-write=N          the Nth write to a gadget fails (throws)
  --sim-fail-write-status=N   the Nth write completes with status Unreachable
  --sim-write-log=FILE        append one line per write a gadget receives:
                              "NAME<TAB>with|without<TAB>HEX BYTES"
  --sim-link-timing[=MICROSECONDS,PACKETS]
                              pace writes and notifications like a real link
                              (default 7500 microsecond interval, 4 packets per event;
                              MICROSECONDS 1 to 4000000, PACKETS 1 to 100)
  --sim-stray-reports         deliver each scan's reports again after the scan stopped
)";
}

}  // namespace quorvane::ble::sim
