/*
 * Checks how typed bytes become plain keys and how a v or V among them flips the verbose dump. The
 * table test feeds KeyDecoder byte by byte, while the watcher tests pass whole polls to OnPoll and
 * look at the BridgeState and the console output. In both, an escape sequence may be split across
 * polls, so their order matters.
 */
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard_watcher.h"
#include "support/fake_console.h"

namespace quorvane {
namespace {

// The plain keys found in what a series of polls read; an empty poll means nothing was typed
// for a whole poll period.
std::string PlainKeys(const std::vector<std::string>& polls) {
  // One decoder serves all the polls, so a sequence begun in one can end in a later one.
  KeyDecoder decoder;
  std::string keys;
  for (const auto& poll : polls) {
    if (poll.empty()) decoder.Expire();
    for (char c : poll) {
      // The cast to uint8_t keeps a byte such as 0xC3 from turning negative where char is signed.
      if (auto key = decoder.Feed(static_cast<uint8_t>(c))) keys += static_cast<char>(*key);
    }
  }
  return keys;
}

struct DecodeCase {
  const char* What;
  std::vector<std::string> Polls;
  std::string Keys;
};

TEST(KeyDecoder, PassesPlainKeysAndSkipsWholeEscapeSequences) {
  // An empty string in Polls is the quiet poll: ESC, quiet, v gives a plain v, whereas ESC and v
  // in one poll give nothing.
  const DecodeCase cases[] = {
      {"plain keys", {"vV x"}, "vV x"},
      {"arrow keys", {"\x1b[A\x1b[B\x1b[C\x1b[Dv"}, "v"},
      {"keypad-mode arrows and F1-F4", {"\x1bOA\x1bOP\x1bOQ\x1bORv"}, "v"},
      {"F5-F12 and editing keys", {"\x1b[15~\x1b[24~\x1b[2~\x1b[6~v"}, "v"},
      {"modified keys end in v-free finals", {"\x1b[1;5A\x1b[6;5~\x1b[1;2R"}, ""},
      {"Linux console F1-F5", {"\x1b[[A\x1b[[Ev"}, "v"},
      {"Alt+v is no plain v", {"\x1bv"}, ""},
      {"Alt with an arrow", {"\x1b\x1b[Av"}, "v"},
      {"sequence split across reads", {"\x1b", "[1", "5", "~v"}, "v"},
      {"split right after the introducer", {"\x1b[", "A", "V"}, "V"},
      {"ESC alone, then v after a quiet poll", {"\x1b", "", "v"}, "v"},
      {"unfinished sequence abandoned after a quiet poll", {"\x1b[1;", "", "v"}, "v"},
      {"a new ESC inside a sequence starts over", {"\x1b[1\x1b[Bv"}, "v"},
      {"UTF-8 text passes byte by byte", {"\xC3\xA9"}, "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainKeys(c.Polls), c.Keys) << c.What;
}

TEST(KeyboardWatcher, VTogglesTheDumpAndSaysSo) {
  BridgeState state;
  testing::FakeConsole console;
  KeyboardWatcher watcher(state, console);

  watcher.OnPoll("v");
  EXPECT_TRUE(state.VerboseDump);
  watcher.OnPoll("");
  watcher.OnPoll("V");
  EXPECT_FALSE(state.VerboseDump);
  EXPECT_EQ(console.AllOut(), "[*] Verbose hex dump mode: ON\n[*] Verbose hex dump mode: OFF\n");
}

TEST(KeyboardWatcher, ArrowAndFunctionKeysNeverToggle) {
  BridgeState state;
  testing::FakeConsole console;
  KeyboardWatcher watcher(state, console);

  // Ends inside a sequence with no empty poll after it, so the V that closes the next poll must
  // not count as typed.
  watcher.OnPoll("\x1b[A\x1bOP\x1b[");
  watcher.OnPoll("1;2V");  // the rest of a split Shift+F... sequence whose final byte is V
  watcher.OnPoll("\x1bv");
  watcher.OnPoll("x\r\n");
  EXPECT_FALSE(state.VerboseDump);
  EXPECT_TRUE(console.Writes().empty());
}

}  // namespace
}  // namespace quorvane
