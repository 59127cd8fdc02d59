#include "console/traffic_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/keyboard_watcher.h"
#include "support/fake_console.h"

namespace quorvane {
namespace {

using testing::FakeConsole;

// What follows the "[HH:MM:SS.mmm] " time stamp of a traffic line, or nothing without one.
std::optional<std::string> AfterTimestamp(const std::string& line) {
  const std::string_view shape = "[00:00:00.000] ";
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return line.substr(shape.size());
}

struct LineCase {
  WallTime Time;
  std::string_view Tag;
  std::vector<uint8_t> Bytes;
  std::string Expected;
};

TEST(FormatTrafficLine, PrintsTimeTagCountAndUpperCaseHex) {
  const LineCase cases[] = {
      {{14, 3, 7, 45},
       TagTcpToBle,
       {0x3A, 0x0D, 0x7E},
       "[14:03:07.045] [TCP -> BLE] (3 bytes): 3A 0D 7E \n"},
      {{9, 0, 0, 999},
       TagKeepaliveToBle,
       {0x00},
       "[09:00:00.999] [KEEPALIVE -> BLE] (1 bytes): 00 \n"},
      {{0, 0, 0, 0}, TagBleToTcp, {0xFF, 0xA0}, "[00:00:00.000] [BLE -> TCP] (2 bytes): FF A0 \n"},
      {{23, 59, 59, 5}, TagBleToTcp, {0x0B}, "[23:59:59.005] [BLE -> TCP] (1 bytes): 0B \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTrafficLine(c.Time, c.Tag, c.Bytes.data(), c.Bytes.size()), c.Expected);
  }
}

TEST(FormatTrafficLine, KeepsALongBlockOnOneLine) {
  std::vector<uint8_t> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  std::string line = FormatTrafficLine({1, 2, 3, 4}, TagTcpToBle, block.data(), block.size());
  std::string expected = "[01:02:03.004] [TCP -> BLE] (1000 bytes): ";
  for (size_t i = 0; i < block.size(); ++i) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    expected += {Hex[block[i] >> 4], Hex[block[i] & 15], ' '};
  }
  EXPECT_EQ(line, expected + "\n");
}

TEST(LocalWallTime, ReadsLocalMidnightAsHourZero) {
  std::tm midnight{};
  midnight.tm_year = 2026 - 1900;
  midnight.tm_mon = 0;
  midnight.tm_mday = 15;
  midnight.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&midnight)) +
            std::chrono::milliseconds(45);
  WallTime time = LocalWallTime(at);
  EXPECT_EQ(time.Hour, 0);
  EXPECT_EQ(time.Minute, 0);
  EXPECT_EQ(time.Second, 0);
  EXPECT_EQ(time.Millisecond, 45);
}

TEST(LogTraffic, PrintsNothingAndTakesNoLockWhenVerboseIsOffOrNothingWasRelayed) {
  BridgeState state;
  FakeConsole console;
  const uint8_t bytes[] = {1, 2, 3};
  // The lock is held by this thread while the calls run on another, with a bounded wait: a call
  // that took the lock would not return in time (and locking it twice on one thread would be
  // undefined).
  std::unique_lock held(state.ConsoleLock);
  auto calls = std::async(std::launch::async, [&] {
    LogTraffic(state, console, TagTcpToBle, bytes, sizeof bytes);
    state.VerboseDump = true;
    LogTraffic(state, console, TagTcpToBle, bytes, 0);
  });
  bool returned = calls.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.unlock();  // a call that waited can finish now, so the test ends either way
  ASSERT_TRUE(returned) << "LogTraffic waited for ConsoleLock";
  EXPECT_TRUE(console.Writes().empty());
}

TEST(LogTraffic, WritesOneTimestampedLineWhenVerboseIsOn) {
  BridgeState state;
  state.VerboseDump = true;
  FakeConsole console;
  const uint8_t bytes[] = {0x3A, 0x0D, 0x7E};
  LogTraffic(state, console, TagTcpToBle, bytes, sizeof bytes);
  auto writes = console.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].On, FakeConsole::Stream::Out);
  EXPECT_EQ(AfterTimestamp(writes[0].Text), "[TCP -> BLE] (3 bytes): 3A 0D 7E \n")
      << writes[0].Text;
}

// A console that writes one character at a time, so that two writers without a common lock
// mix their text.
class CharByCharConsole final : public Console {
 public:
  void Out(std::string_view text) override {
    for (char c : text) {
      {
        std::lock_guard lock(mutex_);
        text_ += c;
      }
      std::this_thread::yield();
    }
  }
  void Err(std::string_view text) override { Out(text); }
  void SetTitle(std::string_view) override {}
  std::optional<std::string> ReadWord() override { return std::nullopt; }
  std::optional<std::string> ReadChar() override { return std::nullopt; }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(LogTraffic, LinesFromSeveralThreadsAndToggleMessagesNeverInterleave) {
  BridgeState state;
  state.VerboseDump = true;
  CharByCharConsole console;
  const uint8_t fromClient[] = {0x11, 0x22, 0x33, 0x44};
  const uint8_t fromGadget[] = {0xAA, 0xBB};
  std::atomic<bool> keysDone = false;
  // Relays until the toggling is over and once more after it: the dump is on again then, so
  // every relay thread prints at least one line however the threads were scheduled.
  auto relay = [&](std::string_view tag, const uint8_t* bytes, size_t count) {
    bool last = false;
    do {
      last = keysDone;
      LogTraffic(state, console, tag, bytes, count);
    } while (!last);
  };
  std::thread client(relay, TagTcpToBle, fromClient, sizeof fromClient);
  std::thread gadget(relay, TagBleToTcp, fromGadget, sizeof fromGadget);
  std::thread keys([&] {
    // Toggles twice per round, so the dump is on again after each round.
    KeyboardWatcher watcher(state, console);
    for (int i = 0; i < 20; ++i) watcher.OnPoll("vv");
    keysDone = true;
  });
  client.join();
  gadget.join();
  keys.join();

  std::istringstream lines(console.Text());
  int trafficLines = 0;
  for (std::string line; std::getline(lines, line);) {
    auto rest = AfterTimestamp(line);
    if (rest == "[TCP -> BLE] (4 bytes): 11 22 33 44 " ||
        rest == "[BLE -> TCP] (2 bytes): AA BB ") {
      ++trafficLines;
    } else {
      EXPECT_TRUE(line == "[*] Verbose hex dump mode: ON" ||
                  line == "[*] Verbose hex dump mode: OFF")
          << "mixed line: " << line;
    }
  }
  EXPECT_GE(trafficLines, 2);
}

}  // namespace
}  // namespace quorvane
