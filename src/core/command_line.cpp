#include "core/command_line.h"

namespace quorvane {

namespace {

constexpr int32_t LowestPort = 1;
constexpr int32_t HighestPort = 65535;

bool IsVerboseFlag(std::string_view arg) {
  return arg == "-v" || arg == "--verbose";
}

bool IsHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// An option the program does not know: "--" and a name, or a name filter that starts with a
// single "-" (a mistyped flag would otherwise become the filter, and the bridge would scan for a
// gadget named "-V"). A port that starts with "-" is a number to turn down, not an option.
bool IsRefused(std::string_view arg, int positional) {
  if (arg.starts_with("--")) return true;
  return positional == 0 && arg.starts_with("-");
}

// White space as the C locale's isspace sees it.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::optional<int32_t> ParsePort(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // Digits past the highest port cannot make a port again: stop counting there, so that no
  // length of input can overflow.
  int64_t value = 0;
  bool anyDigit = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    anyDigit = true;
    if (value <= HighestPort) value = value * 10 + (text[at] - '0');
  }
  if (!anyDigit) return std::nullopt;
  if (negative) value = -value;
  if (value < LowestPort || value > HighestPort) return std::nullopt;
  return static_cast<int32_t>(value);
}

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine line;
  if (!args.empty() && args.front() == GenResArgument) {
    line.GenerateResource = true;
    return line;
  }
  int positional = 0;
  bool optionsEnded = false;
  for (std::string_view arg : args) {
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && IsVerboseFlag(arg)) {
      line.Verbose = true;
    } else if (!optionsEnded && IsHelpFlag(arg)) {
      line.ShowHelp = true;
      return line;
    } else if (!optionsEnded && arg == "--version") {
      line.ShowVersion = true;
      return line;
    } else if (!optionsEnded && IsRefused(arg, positional)) {
      line.RefusedArgument = std::string(arg);
      return line;
    } else if (positional == 0) {
      line.GadgetNameFilter = std::string(arg);
      positional = 1;
    } else if (positional == 1) {
      if (std::optional<int32_t> port = ParsePort(arg)) {
        line.ListenPort = *port;
      } else {
        line.RejectedPort = std::string(arg);
      }
      positional = 2;
    }
  }
  return line;
}

std::string UsageText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + " [-v|--verbose] [--] [NAME-FILTER [PORT]]\n" + "       " + p +
         " --gen-res\n" + "       " + p +
         " -h|--help | --version\n"
         "Joins one Bluetooth LE gadget whose name contains NAME-FILTER (default Quorvane) to one\n"
         "TCP client on PORT (default 2000).\n"
         "  -v, --verbose  print every relayed byte as a hex line (the v key toggles it)\n"
         "  --gen-res      write version.rc and quorvane_relay.ico here and exit\n"
         "  -h, --help     print this text and exit\n"
         "  --version      print the version and exit\n"
         "  --             what follows is NAME-FILTER and PORT, even when it starts with -\n";
}

}  // namespace quorvane
