#pragma once

#include <memory>
#include <string>

#include "link/gatt_link.h"
#include "link/link_context.h"

namespace quorvane::ble {

// One connection attempt, on the link supervisor's thread: adapter and radio, a 3-second scan
// and the choice of a gadget (by the state's GadgetNameFilter), pairing when needed, then the GATT
// link, published as ready. gattLink is the supervisor's: empty on entry, filled in place and never
// cleared here (the supervisor's release takes down whatever an attempt left). Returns true only
// when the link is ready; false when the attempt ended in a way it has already reported (or
// silently where nothing qualified, or the bridge is stopping). PlatformError from unguarded steps
// leaves the call.
bool ConnectGadget(LinkContext& link, GattLink& gattLink);

}  // namespace quorvane::ble
