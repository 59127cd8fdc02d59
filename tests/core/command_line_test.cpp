#include "core/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

struct CommandLineCase {
  std::vector<std::string_view> Args;
  bool GenerateResource;
  bool Verbose;
  std::string Filter;
  int32_t Port;
  std::optional<std::string> Rejected;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << "args:";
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
        CommandLineCase{{"x", "--gen-res"}, false, false, "x", 0, "--gen-res"},
        CommandLineCase{{"--gen-res"}, true, false, "", 0, std::nullopt},
        CommandLineCase{{"-v", "--gen-res"}, false, true, "--gen-res", 2000, std::nullopt},
        // Flags are exact and case-sensitive: "-V" is the filter.
        CommandLineCase{{"-V"}, false, false, "-V", 2000, std::nullopt},
        // The filter is taken byte for byte: UTF-8 and stray high bytes alike, and may be empty.
        CommandLineCase{{"Caf\xC3\xA9-\xFF"}, false, false, "Caf\xC3\xA9-\xFF", 2000, std::nullopt},
        CommandLineCase{{""}, false, false, "", 2000, std::nullopt}));

}  // namespace
}  // namespace quorvane
