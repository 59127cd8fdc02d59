#include "ble/sim/sim_link_pacer.h"

namespace quorvane::ble::sim {

void SimLinkPacer::TakeSlot(bool awaitResponse) {
  const Clock::Duration interval = timing_.ConnectionInterval;
  Clock::TimePoint ready;
  {
    std::lock_guard lock(mutex_);
    Clock::TimePoint now = clock_.Now();
    if (eventStart_ + interval <= now) {
      // The link was idle: the next packet goes out at the next event, taken to start now.
      eventStart_ = now;
      usedInEvent_ = 0;
    }
    if (usedInEvent_ >= timing_.PacketsPerEvent) {
      eventStart_ += interval;
      usedInEvent_ = 0;
    }
    ++usedInEvent_;
    ready = awaitResponse ? eventStart_ + interval : eventStart_;
  }
  clock_.SleepUntil(ready);
}

}  // namespace quorvane::ble::sim
