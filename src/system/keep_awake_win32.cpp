#include <windows.h>

#include "system/keep_awake.h"

namespace quorvane {

namespace {

// The request belongs to the thread that makes it, the main thread, which also destroys this
// object: the request ends with it.
class ExecutionStateRequest final : public KeepAwake {
 public:
  ExecutionStateRequest() {
    // Away mode where the machine has it (the system stays on with the display off);
    // otherwise plain "system required".
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED) == 0) {
      (void)SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    }
  }
  ~ExecutionStateRequest() override { (void)SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<KeepAwake> KeepSystemAwake() {
  return std::make_unique<ExecutionStateRequest>();
}

}  // namespace quorvane
