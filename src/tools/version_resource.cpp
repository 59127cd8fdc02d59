#include "tools/version_resource.h"

namespace quorvane {

int GenerateVersionResource(Console&) { return 1; }

}  // namespace quorvane
