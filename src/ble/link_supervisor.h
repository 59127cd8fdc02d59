#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "ble/link_context.h"
#include "ble/platform.h"
#include "console/console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"

namespace quorvane::ble {

// The pause after every supervisor pass, on the injected clock.
inline constexpr std::chrono::seconds RetryPause{2};

// One connection attempt (ConnectGadget in the bridge; tests script their own).
using ConnectAttempt = std::function<bool(
    LinkContext& link, const std::string& nameFilter, std::shared_ptr<BluetoothLEDevice>& device,
    std::shared_ptr<GattCharacteristic>& notifyCharacteristic)>;

// The body of the LinkSupervisor thread, which owns the Bluetooth side of the bridge: while
// the link is down each pass releases what the last link or attempt left and makes a new
// attempt; a failure escaping an attempt is reported as a BLE Error line and released too.
// Holds the supervisor's half of GattLink (Device, NotifyCharacteristic). LinkSupervisor thread
// only, except where a member says otherwise.
class LinkSupervisor {
 public:
  // Not owned: link and nameFilter outlive the supervisor (and the handlers it registers).
  LinkSupervisor(LinkContext& link, const std::string& nameFilter, ConnectAttempt attempt);
  LinkSupervisor(const LinkSupervisor&) = delete;
  LinkSupervisor& operator=(const LinkSupervisor&) = delete;

  // Passes RetryPause apart, the first at once, until stop is requested (never, in the bridge).
  void Run(std::stop_token stop = {});
  // One pass: nothing while the link is ready; otherwise release, attempt, watch the link.
  void RunPass();

  // The supervisor's half of GattLink (for tests).
  std::shared_ptr<BluetoothLEDevice>& Device() { return device_; }
  std::shared_ptr<GattCharacteristic>& NotifyCharacteristic() { return notify_; }

 private:
  void WatchLink();
  void Release();

  LinkContext& link_;
  const std::string& nameFilter_;
  ConnectAttempt attempt_;
  std::shared_ptr<BluetoothLEDevice> device_;
  std::shared_ptr<GattCharacteristic> notify_;
};

// The handler of the gadget's ConnectionStatusChanged event, on a platform callback thread:
// Disconnected prints the disconnect line, clears LinkReady and refreshes the title (the next
// supervisor pass releases the objects); Connected changes nothing. A failing status read
// throws back to the platform.
void OnConnectionStatusChanged(LinkContext& link, BluetoothLEDevice& sender);

// Starts the detached LinkSupervisor thread, which owns the Bluetooth side: while the link is
// down it releases what the last attempt left and makes a new connection attempt every
// RetryPause. Everything passed in must outlive the process's threads.
void StartLinkSupervisor(BridgeState& state, Console& console, Clock& clock, Platform& platform,
                         ClientChannel& client);

}  // namespace quorvane::ble
