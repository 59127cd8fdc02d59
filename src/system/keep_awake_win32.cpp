#include <windows.h>

#include "system/keep_awake.h"

namespace quorvane {

void KeepSystemAwake() {
  // Away mode where the machine has it (the system stays on with the display off); otherwise
  // plain "system required". The request belongs to the calling thread, the main thread, which
  // lives as long as the process.
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED) == 0) {
    (void)SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  }
}

}  // namespace quorvane
