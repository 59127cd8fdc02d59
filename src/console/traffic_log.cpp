#include "console/traffic_log.h"

namespace quorvane {

void LogTraffic(BridgeState&, Console&, std::string_view, const uint8_t*, size_t) {}

}  // namespace quorvane
