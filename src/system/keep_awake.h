#pragma once

namespace quorvane {

// Asks logind to hold off system sleep and idle actions while the bridge runs (a "block"
// inhibitor lock for "sleep:idle", kept until the process ends). Best effort: without a system
// bus or logind, or when the request is refused or slow, the bridge goes on without the lock,
// silently. Waits at most a moment, however the bus behaves.
void KeepSystemAwake();

}  // namespace quorvane
