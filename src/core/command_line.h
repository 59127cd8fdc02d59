#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The first argument that switches the program into writing its version resource files.
inline constexpr std::string_view GenResArgument = "--gen-res";

// What the command line asks of the bridge.
struct CommandLine {
  // "--gen-res" as the first argument: write the resource files and do nothing else.
  bool GenerateResource = false;
  // "-h" or "--help": print the usage to standard output and exit 0.
  bool ShowHelp = false;
  // "--version": print the program name and version and exit 0.
  bool ShowVersion = false;
  // An argument the program does not take (an unknown "--" option, or a name filter that starts
  // with "-"), as given: the program names it, prints the usage to standard error and exits 2.
  // The first of "-h", "--help", "--version" or a refused argument decides, left to right.
  std::optional<std::string> RefusedArgument;
  // "-v" or "--verbose" anywhere.
  bool Verbose = false;
  // The first positional argument, byte for byte as given.
  std::string GadgetNameFilter = "Quorvane";
  // The second positional argument; further ones are ignored.
  int32_t ListenPort = 2000;
  // The second positional argument as given, when it is not a TCP port number.
  std::optional<std::string> RejectedPort;
};

// Reads the arguments that follow the program name. Exact, case-sensitive comparisons. After
// "--" every argument is positional, so a name filter may start with "-".
CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// The usage of program (its name as the user types it), ending in a newline.
std::string UsageText(std::string_view program);

// Reads a TCP port like the C library's base-10 conversion: leading white space, an optional
// sign, then digits, with anything after the digits ignored ("3000abc" is 3000). Returns
// nullopt when there are no digits or the number is not a port (1 to 65535).
std::optional<int32_t> ParsePort(std::string_view text);

}  // namespace quorvane
