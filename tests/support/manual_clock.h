#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/clock.h"

namespace quorvane::testing {

// Virtual time for tests. Sleepers block until the test advances the clock past their deadline;
// with auto-advance on, a sleep moves the clock straight to its deadline and returns. A stop
// request ends a sleep at once, without moving the clock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool autoAdvance = false) : autoAdvance_(autoAdvance) {}

  TimePoint Now() override;
  bool SleepUntil(TimePoint deadline, std::stop_token stop = {}) override;
  // Waits on sockets look at the virtual time every few real milliseconds.
  std::chrono::milliseconds WaitSlice(TimePoint deadline) override;

  void Advance(Duration d);
  void SetAutoAdvance(bool on);
  // Blocks (in real time, at most `limit`) until at least n threads sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_{std::chrono::hours(1000)};
  bool autoAdvance_;
  int sleepers_ = 0;
};

}  // namespace quorvane::testing
