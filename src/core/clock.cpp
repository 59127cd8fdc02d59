#include "core/clock.h"

#include <thread>

namespace quorvane {

Clock::TimePoint Clock::Deadline(Duration d) {
  TimePoint now = Now();
  if (d > TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

uint64_t Clock::TickMs() {
  auto since = Now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: detached threads (keyboard, beacon, link) may still sleep on it while the
  // process runs its exit handlers, after function-local statics would have been torn down.
  static SteadyClock* const clock = new SteadyClock;
  return *clock;
}

}  // namespace quorvane
