#pragma once

#include "link/link_context.h"

namespace quorvane::ble {

// First phase of a connection attempt, on the link supervisor's thread: makes sure the machine
// has a Bluetooth adapter and asks for its radio to be switched on when it is not. Returns false
// only when there is no adapter (reported on standard error); every platform error in here is
// swallowed and the attempt goes on as if the radio were ready.
bool PrepareAdapter(LinkContext& link);

}  // namespace quorvane::ble
