#include "console/status_title.h"

namespace quorvane {

std::string ComposeStatusTitle(BridgeState&) { return {}; }
void UpdateStatusTitle(BridgeState&, Console&) {}

}  // namespace quorvane
