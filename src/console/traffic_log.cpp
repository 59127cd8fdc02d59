/*
 * Turns a block of relayed bytes into one timestamped hex line and prints it while the verbose
 * dump is on. LogTraffic checks the flag first, takes the local time, has FormatTrafficLine build
 * the whole line, and only then locks ConsoleLock for a single Out call. Formatting touches no
 * shared state, so it needs no lock.
 */
#include "console/traffic_log.h"

#include <charconv>
#include <ctime>
#include <mutex>
#include <span>

#include "core/hex_text.h"

namespace quorvane {

namespace {

// Writes value as `width` decimal digits, zero-padded; returns the position after them.
char* PutDigits(char* at, int value, int width) {
  // Fills from the right, so 7 at width 3 becomes 007. Digits beyond width are dropped, and value
  // must not be negative.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

WallTime LocalWallTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto sinceEpoch = at.time_since_epoch();
  // Rounds down even before the epoch, which keeps the millisecond remainder within 0 to 999:
  // -0.25 s gives second -1 and 750 ms.
  auto wholeSeconds = floor<seconds>(sinceEpoch);
  std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
  std::tm local{};
  localtime_r(&seconds, &local);
  auto millisecond = duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count();
  return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millisecond)};
}

std::string FormatTrafficLine(const WallTime& time, std::string_view tag, const uint8_t* data,
                              size_t count) {
  // "[HH:MM:SS.mmm] " + tag + " (" + count + " bytes): " + "XX " per byte + "\n"
  constexpr std::string_view BytesText = " bytes): ";
  char countText[24];
  auto countEnd = std::to_chars(countText, countText + sizeof countText, count).ptr;
  size_t countLength = static_cast<size_t>(countEnd - countText);

  char stamp[15];
  char* at = stamp;
  *at++ = '[';
  at = PutDigits(at, time.Hour, 2);
  *at++ = ':';
  at = PutDigits(at, time.Minute, 2);
  *at++ = ':';
  at = PutDigits(at, time.Second, 2);
  *at++ = '.';
  at = PutDigits(at, time.Millisecond, 3);
  *at++ = ']';
  *at++ = ' ';

  std::string line;
  line.reserve(sizeof stamp + tag.size() + 2 + countLength + BytesText.size() + 3 * count + 1);
  line.append(stamp, sizeof stamp);
  line += tag;
  line += " (";
  line.append(countText, countEnd);
  line += BytesText;
  AppendHex(line, std::span<const uint8_t>(data, count), HexCase::Upper, ' ');
  // Gives the last byte its trailing blank too, which makes three characters per byte, as reserved
  // above.
  if (count > 0) line += ' ';
  line += '\n';
  return line;
}

void LogTraffic(BridgeState& state, Console& console, std::string_view tag, const uint8_t* data,
                size_t count) {
  if (count == 0 || !state.VerboseDump.load(std::memory_order_acquire)) return;
  WallTime now = LocalWallTime(std::chrono::system_clock::now());
  std::string line = FormatTrafficLine(now, tag, data, count);
  std::lock_guard lock(state.ConsoleLock);
  console.Out(line);
}

}  // namespace quorvane
