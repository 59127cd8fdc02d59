// Builds without a system bus client: the machine's own sleep settings stay in charge.
#include "system/keep_awake.h"

namespace quorvane {

std::unique_ptr<KeepAwake> KeepSystemAwake() {
  return std::make_unique<KeepAwake>();
}

}  // namespace quorvane
