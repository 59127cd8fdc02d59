#include "core/command_line.h"

namespace quorvane {

namespace {

constexpr int32_t LowestPort = 1;
constexpr int32_t HighestPort = 65535;

bool IsVerboseFlag(std::string_view arg) {
  return arg == "-v" || arg == "--verbose";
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
  for (std::string_view arg : args) {
    if (IsVerboseFlag(arg)) {
      line.Verbose = true;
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

}  // namespace quorvane
