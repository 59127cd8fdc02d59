/*
 * Runs ParseCommandLine over two tables of argument lists and checks the usage text. The first
 * table covers the values a run starts with: filter, port, verbosity, and the text of a port that
 * was turned down. The second covers what takes the place of a run: help, version or a refused
 * argument. A bad port is not a refused argument; it is reported in RejectedPort, and the second
 * table counts such a line as Run.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// One argument list, without the program name, and what it parses to. The fields after
// GenerateResource are compared only when that is false, and Port only when Rejected has no value,
// so the 0 in the other rows is a filler. Args holds views, which stay valid because the rows are
// built from string literals.
struct CommandLineCase {
  std::vector<std::string_view> Args;
  bool GenerateResource;
  bool Verbose;
  std::string Filter;
  int32_t Port;
  // An empty string is not the same as nullopt: {"G", ""} has its empty port turned down, while a
  // line with no port argument gets 2000.
  std::optional<std::string> Rejected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << "args:";
  // The brackets keep empty arguments visible: {"G", ""} prints as "args: [G] []".
  for (std::string_view arg : c.Args) *os << " [" << arg << "]";
}

class ParseCommandLineCases : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ParseCommandLineCases, GivesFilterPortVerboseAndRejection) {
  const CommandLineCase& c = GetParam();
  CommandLine line = ParseCommandLine(c.Args);
  EXPECT_EQ(line.GenerateResource, c.GenerateResource);
  if (c.GenerateResource) return;
  EXPECT_EQ(line.Verbose, c.Verbose);
  EXPECT_EQ(line.GadgetNameFilter, c.Filter);
  EXPECT_EQ(line.RejectedPort, c.Rejected);
  if (!c.Rejected) {
    EXPECT_EQ(line.ListenPort, c.Port);
  }
}

// Options take up no position, so in {"Gadget1", "-v", "3000"} the port is still 3000. A port is
// read from its leading part: "3000abc" gives 3000, while "B" and "+" hold no digits and come back
// unchanged as the rejected text.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseCommandLineCases,
    ::testing::Values(
        CommandLineCase{{}, false, false, "Quorvane", 2000, std::nullopt},
        CommandLineCase{
            {"--verbose", "Gadget1", "3000"}, false, true, "Gadget1", 3000, std::nullopt},
        CommandLineCase{{"Gadget1", "-v", "3000"}, false, true, "Gadget1", 3000, std::nullopt},
        CommandLineCase{{"-v", "-v", "--verbose"}, false, true, "Quorvane", 2000, std::nullopt},
        // B is the port argument and is no number; C is never looked at.
        CommandLineCase{{"A", "B", "C"}, false, false, "A", 0, "B"},
        CommandLineCase{{"G", "3000abc"}, false, false, "G", 3000, std::nullopt},
        CommandLineCase{{"G", " \t+4000"}, false, false, "G", 4000, std::nullopt},
        CommandLineCase{{"G", "1"}, false, false, "G", 1, std::nullopt},
        CommandLineCase{{"G", "65535"}, false, false, "G", 65535, std::nullopt},
        CommandLineCase{{"G", "2000", "extra", "-v"}, false, true, "G", 2000, std::nullopt},
        // Not ports: out of range (no wrap-around to 4464), zero, negative, past 32 bits.
        CommandLineCase{{"G", "70000"}, false, false, "G", 0, "70000"},
        CommandLineCase{{"G", "65536"}, false, false, "G", 0, "65536"},
        CommandLineCase{{"G", "0"}, false, false, "G", 0, "0"},
        CommandLineCase{{"G", "-5"}, false, false, "G", 0, "-5"},
        CommandLineCase{
            {"G", "99999999999999999999"}, false, false, "G", 0, "99999999999999999999"},
        CommandLineCase{{"G", ""}, false, false, "G", 0, ""},
        CommandLineCase{{"G", "+"}, false, false, "G", 0, "+"},
        // Only the first argument switches modes; elsewhere "--gen-res" is positional.
        CommandLineCase{{"--gen-res", "x"}, true, false, "", 0, std::nullopt},
        CommandLineCase{{"--gen-res"}, true, false, "", 0, std::nullopt},
        // After "--" everything is positional, options and leading dashes alike.
        CommandLineCase{{"-v", "--", "-V", "3000"}, false, true, "-V", 3000, std::nullopt},
        CommandLineCase{{"--", "--help", "-v"}, false, false, "--help", 0, "-v"},
        CommandLineCase{{"G", "--", "--"}, false, false, "G", 0, "--"},
        // The filter is taken byte for byte: UTF-8 and stray high bytes alike, and may be empty.
        CommandLineCase{{"Caf\xC3\xA9-\xFF"}, false, false, "Caf\xC3\xA9-\xFF", 2000, std::nullopt},
        CommandLineCase{{""}, false, false, "", 2000, std::nullopt}));

// Run means that neither help nor version was asked for and no argument was refused; it says
// nothing about whether the port is usable.
enum class Outcome { Run, Help, Version, Refused };

struct OptionCase {
  const char* What;
  std::vector<std::string_view> Args;
  Outcome Expected;
  std::string_view Refused = {};  // the argument named, for Outcome::Refused
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.What;
}

class CommandLineOptions : public ::testing::TestWithParam<OptionCase> {};

// The first argument that decides wins: "--help --bogus" shows help, "--bogus -h" is refused. Each
// row checks all three results, so the one expected also has to leave the other two unset.
TEST_P(CommandLineOptions, HelpVersionAndRefusalsDecideLeftToRight) {
  const OptionCase& c = GetParam();
  CommandLine line = ParseCommandLine(c.Args);
  EXPECT_EQ(line.ShowHelp, c.Expected == Outcome::Help);
  EXPECT_EQ(line.ShowVersion, c.Expected == Outcome::Version);
  if (c.Expected == Outcome::Refused) {
    EXPECT_EQ(line.RefusedArgument, std::string(c.Refused));
  } else {
    EXPECT_EQ(line.RefusedArgument, std::nullopt);
  }
}

// A leading dash makes an argument an option, so "My-Mount" passes while "-" and "--verbos" are
// refused. "-5" in the port's place is let through here and turned down as a port instead.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLineOptions,
    ::testing::Values(
        OptionCase{"short help", {"-h"}, Outcome::Help},
        OptionCase{"long help after a filter and port", {"G", "3000", "--help"}, Outcome::Help},
        OptionCase{"version after verbose", {"-v", "--version"}, Outcome::Version},
        OptionCase{"help before an unknown option", {"--help", "--bogus"}, Outcome::Help},
        OptionCase{"unknown option before help", {"--bogus", "-h"}, Outcome::Refused, "--bogus"},
        OptionCase{"unknown option as the filter", {"--verbos"}, Outcome::Refused, "--verbos"},
        OptionCase{"unknown option as the port", {"G", "--port=1"}, Outcome::Refused, "--port=1"},
        OptionCase{"unknown option past the port", {"G", "1", "--x"}, Outcome::Refused, "--x"},
        OptionCase{"--gen-res not first", {"-v", "--gen-res"}, Outcome::Refused, "--gen-res"},
        OptionCase{"flags are case-sensitive", {"-V"}, Outcome::Refused, "-V"},
        OptionCase{"a single dash as the filter", {"-"}, Outcome::Refused, "-"},
        OptionCase{"a filter with a dash later", {"My-Mount"}, Outcome::Run},
        OptionCase{"a negative port is a port to turn down", {"G", "-5"}, Outcome::Run},
        OptionCase{"help after -- is the filter", {"--", "-h"}, Outcome::Run},
        OptionCase{"-h as the port is still help", {"G", "-h"}, Outcome::Help}));

TEST(UsageText, NamesTheProgramOnEveryForm) {
  std::string usage = UsageText("quorvane_relay_sim");
  EXPECT_TRUE(
      usage.starts_with("Usage: quorvane_relay_sim [-v|--verbose] [--] [NAME-FILTER [PORT]]\n"))
      << usage;
  // The seven spaces match the width of "Usage: ", so the second form lines up under the first.
  EXPECT_NE(usage.find("       quorvane_relay_sim --gen-res\n"), std::string::npos) << usage;
  EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
}  // namespace quorvane
