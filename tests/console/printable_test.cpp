#include "console/printable.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane
