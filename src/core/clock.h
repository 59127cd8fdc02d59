#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace quorvane {

// The one place that reads time or sleeps. Production code uses SystemClock(); tests inject a
// ManualClock so that scans, pauses, keepalives and the beacon run in virtual time.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks the calling thread until Now() has reached the deadline, or until stop is requested.
  // Returns false when a stop request ended (or came before) the sleep.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop = {}) = 0;

  bool SleepFor(Duration d, std::stop_token stop = {}) {
    return SleepUntil(Deadline(d), std::move(stop));
  }
  // Now() + d, saturated at the clock's largest value.
  TimePoint Deadline(Duration d);
  // Milliseconds of the monotonic clock: the tick used for client idle time.
  uint64_t TickMs();

  // How long a wait on sockets may block, in real time, before it looks at this clock again to
  // see whether deadline has passed: on the system clock, the time left (rounded up); a virtual
  // clock answers in short slices of real time, so that its owner's Advance is seen soon.
  virtual std::chrono::milliseconds WaitSlice(TimePoint deadline);
};

// The monotonic clock of the system. A constant-initialised object with no state: it is usable
// from any thread for as long as the process runs.
Clock& SystemClock();

}  // namespace quorvane
