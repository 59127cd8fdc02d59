#include "core/process_entry.h"

namespace quorvane {

int RunBridge(int argc, char** argv, const PlatformFactory& makePlatform) {
  (void)argc;
  (void)argv;
  (void)makePlatform;
  return 0;
}

}  // namespace quorvane
