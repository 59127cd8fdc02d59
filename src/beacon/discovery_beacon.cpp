#include "beacon/discovery_beacon.h"

namespace quorvane {

void StartDiscoveryBeacon(BridgeState&) {}

}  // namespace quorvane
