#pragma once

#include <memory>

namespace quorvane {

// Holds off system sleep and idle actions for as long as it lives.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

// Asks the system to stay awake while the bridge runs (on Linux, a logind "block" inhibitor
// lock for "sleep:idle"). Best effort: without a system bus or logind, or when the request is
// refused or slow, the bridge goes on without it, silently. Waits at most a moment, however
// the bus behaves; destroying the result gives the lock back.
std::unique_ptr<KeepAwake> KeepSystemAwake();

}  // namespace quorvane
