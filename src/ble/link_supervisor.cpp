#include "ble/link_supervisor.h"

namespace quorvane::ble {

void StartLinkSupervisor(BridgeState&, Console&, Clock&, Platform&, ClientChannel&) {}

}  // namespace quorvane::ble
