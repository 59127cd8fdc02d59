#include "console/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

TEST(PrintableText, KeepsTextAndDefusesEscapes) {
  EXPECT_EQ(PrintableText("Quorvane-Sim 2"), "Quorvane-Sim 2");
  EXPECT_EQ(PrintableText("Stern\xC3\xA9 \xE2\x98\x85"), "Stern\xC3\xA9 \xE2\x98\x85");
  EXPECT_EQ(PrintableText("a\x1b]0;owned\x07z"), "a?]0;owned?z");
  EXPECT_EQ(PrintableText("tab\there\r\n\x7f"), "tab?here???");
  EXPECT_EQ(PrintableText("\xC2\x9B"
                          "31m"),
            "??31m");                                                    // C1 CSI
  EXPECT_EQ(PrintableText("bad\xC3(\xFF end\xE2\x82"), "bad?(? end??");  // broken UTF-8
}

TEST(PrintableText, BidirectionalControlsBecomeOneMarkEach) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\u202Ab", "a?b"},  // LRE, the first of the embedding and override controls
      {"a\u202Bb", "a?b"},
      {"a\u202Cb", "a?b"},
      {"a\u202Db", "a?b"},
      {"a\u202Eb", "a?b"},  // RLO, the last
      {"a\u2066b", "a?b"},  // LRI, the first isolate control
      {"a\u2067b", "a?b"},
      {"a\u2068b", "a?b"},
      {"a\u2069b", "a?b"},  // PDI, the last
      {"Gadget\u202E1moc.exe", "Gadget?1moc.exe"},
      // Their neighbours are ordinary characters and pass.
      {"a\u2029b", "a\u2029b"},
      {"a\u202Fb", "a\u202Fb"},
      {"a\u2065b", "a\u2065b"},
      {"a\u206Ab", "a\u206Ab"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(PrintableText(text), expected) << text;
}

}  // namespace
}  // namespace quorvane
