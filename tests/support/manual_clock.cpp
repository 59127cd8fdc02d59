/*
 * Keeps virtual time under one mutex and signals one condition variable whenever the time, the
 * mode or the number of sleepers changes, which wakes both sleepers and WaitForSleepers.
 */
#include "support/manual_clock.h"

namespace quorvane::testing {

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Comes before the auto-advance branch, so a stopped sleep never moves the clock.
  if (stop.stop_requested()) return false;
  if (autoAdvance_) {
    if (deadline > now_) now_ = deadline;
    changed_.notify_all();
    return true;
  }
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline || autoAdvance_; });
  // Auto-advance switched on during the sleep ends it early; the clock then jumps to the deadline,
  // so true always means the deadline was reached.
  if (reached && now_ < deadline) now_ = deadline;
  --sleepers_;
  changed_.notify_all();
  return reached;
}

std::chrono::milliseconds ManualClock::WaitSlice(TimePoint deadline) {
  std::lock_guard lock(mutex_);
  return deadline <= now_ ? std::chrono::milliseconds(0) : std::chrono::milliseconds(5);
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  changed_.notify_all();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mutex_);
  autoAdvance_ = on;
  changed_.notify_all();
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

int ManualClock::Sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace quorvane::testing
