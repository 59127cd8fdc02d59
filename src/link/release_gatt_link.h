#pragma once

#include <stop_token>

#include "console/console.h"
#include "core/bridge_state.h"
#include "link/gatt_link.h"

namespace quorvane::ble {

// Takes down what the last link or attempt left, on the link supervisor's thread. First the
// published link is withdrawn (LinkReady false, no snapshot) under GattLinkLock; then, with no
// lock held, so that no other thread waits behind a slow platform call: the notification and
// connection-status handlers are removed, the notify characteristic dropped, the session closed
// and then the device (a failing Close is ignored: the object is dropped all the same); then
// the title is refreshed (not once stop has been requested). A write that took the old snapshot
// before finishes on the closed objects; the next one finds no link. gattLink is left empty.
void ReleaseGattLink(BridgeState& state, Console& console, GattLink& gattLink,
                     const std::stop_token& stop = {});

}  // namespace quorvane::ble
