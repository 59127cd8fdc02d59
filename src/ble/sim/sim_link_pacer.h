#pragma once

#include <mutex>

#include "ble/sim/sim_platform.h"
#include "core/clock.h"

namespace quorvane::ble::sim {

// Paces a simulated link like a real one: the link moves at most PacketsPerEvent packets per
// connection event, one event every ConnectionInterval, shared by both directions. A write with
// response is done only at the next event, when the gadget's response arrives.
class SimLinkPacer {
 public:
  SimLinkPacer(Clock& clock, SimLinkTiming timing) : clock_(clock), timing_(timing) {}

  // Blocks (on the clock) until this packet has gone out, or for awaitResponse until its
  // response has come back.
  void TakeSlot(bool awaitResponse);

 private:
  Clock& clock_;
  SimLinkTiming timing_;
  std::mutex mutex_;
  Clock::TimePoint eventStart_{};
  int usedInEvent_ = 0;
};

}  // namespace quorvane::ble::sim
