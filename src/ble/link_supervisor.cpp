#include "ble/link_supervisor.h"

#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "ble/connect_gadget.h"
#include "ble/release_gatt_link.h"
#include "console/status_title.h"

namespace quorvane::ble {

namespace {

// The link is lost: say so once, mark it down and show it. The objects are released by the
// supervisor's next pass. Only the caller that turns LinkReady off prints, so a loss seen both
// by the handler and by the check after registration gives one line.
void MarkLinkLost(LinkContext& link) {
  if (!link.State.LinkReady.exchange(false)) return;
  link.UserConsole.Out("[-] BLE Gadget disconnected. Releasing handles to reconnect...\n");
  UpdateStatusTitle(link.State, link.UserConsole);
}

}  // namespace

void OnConnectionStatusChanged(LinkContext& link, BluetoothLEDevice& sender) {
  if (sender.ConnectionStatus() != BluetoothConnectionStatus::Disconnected) return;
  MarkLinkLost(link);
}

LinkSupervisor::LinkSupervisor(LinkContext& link, const std::string& nameFilter,
                               ConnectAttempt attempt)
    : link_(link), nameFilter_(nameFilter), attempt_(std::move(attempt)) {}

void LinkSupervisor::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunPass();
    link_.TimeSource.SleepFor(RetryPause);
  }
}

void LinkSupervisor::RunPass() {
  if (link_.State.LinkReady.load()) return;
  Release();
  std::optional<std::string> error;
  try {
    if (attempt_(link_, nameFilter_, device_, notify_)) WatchLink();
  } catch (const PlatformError& failure) {
    error = ErrorText(failure);
  } catch (const std::exception& failure) {
    // Not a platform failure (out of memory, a broken invariant): reported and retried the
    // same way rather than ending the thread, and with it the Bluetooth side of the bridge.
    error = failure.what();
  }
  if (error) {
    link_.UserConsole.Err("[!] BLE Error: " + *error + "\n");
    Release();
  }
}

void LinkSupervisor::WatchLink() {
  if (!device_) return;
  LinkContext& link = link_;
  device_->AddConnectionStatusChanged(
      [&link](BluetoothLEDevice& sender) { OnConnectionStatusChanged(link, sender); });
  // LinkReady was published before the handler existed: a gadget lost in between raised its
  // event to nobody, so look once now.
  if (device_->ConnectionStatus() == BluetoothConnectionStatus::Disconnected) MarkLinkLost(link_);
}

void LinkSupervisor::Release() {
  ReleaseGattLink(link_.State, link_.UserConsole, device_, notify_);
}

void StartLinkSupervisor(BridgeState& state, Console& console, Clock& clock, Platform& platform,
                         ClientChannel& client) {
  // The context lives for the process: the detached thread and the platform's handlers refer
  // to it until the process ends. Kept reachable here so leak checkers see it as in use.
  static std::mutex contextsLock;
  static auto* contexts = new std::list<LinkContext>();
  LinkContext* link;
  {
    std::lock_guard lock(contextsLock);
    link = &contexts->emplace_back(state, console, clock, platform, client);
  }
  std::thread([link] {
    LinkSupervisor supervisor(*link, link->State.GadgetNameFilter, ConnectGadget);
    supervisor.Run();
  }).detach();
}

}  // namespace quorvane::ble
