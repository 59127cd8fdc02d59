#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"
#include "link/gatt_link.h"
#include "link/link_context.h"

namespace quorvane::ble {

// The pause after every supervisor pass, on the injected clock.
inline constexpr std::chrono::seconds RetryPause{2};

// One connection attempt (ConnectGadget in the bridge; tests script their own).
using ConnectAttempt = std::function<bool(LinkContext& link, GattLink& gattLink)>;

// The body of the LinkSupervisor thread, which owns the Bluetooth side of the bridge: while
// the link is down each pass releases what the last link or attempt left and makes a new
// attempt; a failure escaping an attempt is reported as a BLE Error line and released too.
// Owns the link's objects (GattLink). LinkSupervisor thread only, except where a member says
// otherwise.
class LinkSupervisor {
 public:
  // Not owned: link outlives the supervisor (and the handlers it registers).
  LinkSupervisor(LinkContext& link, ConnectAttempt attempt);
  LinkSupervisor(const LinkSupervisor&) = delete;
  LinkSupervisor& operator=(const LinkSupervisor&) = delete;
  // Releases what is left, as Run does when it ends.
  ~LinkSupervisor();

  // Passes RetryPause apart, the first at once, until link.Stop is requested; then, once
  // beforeRelease has returned (the bridge waits there for the client service to end, so that
  // no write is under way), releases the link (handlers removed, session and device closed).
  void Run(const std::function<void()>& beforeRelease = {});
  // One pass: nothing while the link is ready; otherwise release, attempt, watch the link.
  void RunPass();

  // The link's objects (for tests).
  GattLink& Link() { return gattLink_; }

 private:
  void WatchLink();
  void Release();

  LinkContext& link_;
  ConnectAttempt attempt_;
  GattLink gattLink_;
};

// The handler of the gadget's ConnectionStatusChanged event, on a platform callback thread:
// Disconnected prints the disconnect line, clears LinkReady and refreshes the title (the next
// supervisor pass releases the objects); Connected changes nothing. A failing status read
// throws back to the platform.
void OnConnectionStatusChanged(LinkContext& link, BluetoothLEDevice& sender);

}  // namespace quorvane::ble
