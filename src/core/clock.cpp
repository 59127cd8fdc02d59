/*
 * Builds saturated deadlines, ticks and wait slices on the virtual Now, and supplies the one
 * steady-clock object, whose sleeps a stop request can end.
 */
#include "core/clock.h"

#include <condition_variable>
#include <mutex>

namespace quorvane {

Clock::TimePoint Clock::Deadline(Duration d) {
  TimePoint now = Now();
  // Comparing with the room left keeps now + d from overflowing: Duration::max() gives
  // TimePoint::max().
  if (d > TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

uint64_t Clock::TickMs() {
  auto since = Now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::milliseconds Clock::WaitSlice(TimePoint deadline) {
  TimePoint now = Now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  // Rounded up: 0.2 ms left gives 1 ms, not a zero wait that would spin.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

namespace {

class SteadyClock final : public Clock {
 public:
  constexpr SteadyClock() = default;
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    // Each sleeper waits on its own condition, which only the stop request notifies.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up goes back to waiting.
    woken.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

constinit SteadyClock TheSystemClock;

}  // namespace

Clock& SystemClock() {
  return TheSystemClock;
}

}  // namespace quorvane
