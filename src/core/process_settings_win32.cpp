#include <windows.h>

#include "core/process_settings.h"

namespace quorvane {

void MinimizeTimerSlack() {
  // Switches power throttling off for the process: neither its execution speed nor its timer
  // resolution may be lowered to save power. Failure (an older Windows) only costs precision.
  PROCESS_POWER_THROTTLING_STATE throttling{};
  throttling.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  throttling.ControlMask =
      PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  throttling.StateMask = 0;
  (void)SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &throttling,
                              sizeof throttling);
}

void OpenMissingStandardStreams() {
  // Nothing to do: the console code asks for the standard handles, which never take the number
  // of another object the bridge opens.
}

void IgnoreBrokenPipes() {
  // Nothing to do: Windows has no SIGPIPE; a send to a vanished client reports an error.
}

}  // namespace quorvane
