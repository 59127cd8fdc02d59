#pragma once

#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace quorvane::testing {

// Virtual time for tests. Sleepers block until the test advances the clock past their deadline;
// with auto-advance on, a sleep moves the clock straight to its deadline and returns.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool autoAdvance = false) : autoAdvance_(autoAdvance) {}

  TimePoint Now() override;
  void SleepUntil(TimePoint deadline) override;

  void Advance(Duration d);
  void SetAutoAdvance(bool on);
  // Blocks (in real time, at most `limit`) until at least n threads sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{std::chrono::hours(1000)};
  bool autoAdvance_;
  int sleepers_ = 0;
};

}  // namespace quorvane::testing
