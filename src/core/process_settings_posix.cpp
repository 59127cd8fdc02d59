#include <sys/prctl.h>

#include <csignal>

#include "core/process_settings.h"

namespace quorvane {

void MinimizeTimerSlack() {
  // 1 ns: 0 would mean "back to the default slack". Failure only costs precision.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quorvane
