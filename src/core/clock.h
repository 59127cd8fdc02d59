#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane {

// The one place that reads time or sleeps. Production code uses SystemClock(); tests inject a
// ManualClock so that scans, pauses, keepalives and the beacon run in virtual time.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks the calling thread until Now() has reached the deadline.
  virtual void SleepUntil(TimePoint deadline) = 0;

  void SleepFor(Duration d) { SleepUntil(Deadline(d)); }
  // Now() + d, saturated at the clock's largest value.
  TimePoint Deadline(Duration d);
  // Milliseconds of the monotonic clock: the tick used for client idle time.
  uint64_t TickMs();
};

// The monotonic clock of the system.
Clock& SystemClock();

}  // namespace quorvane
