#include "link/link_supervisor.h"

#include <exception>
#include <optional>

#include "console/status_title.h"
#include "link/connect_gadget.h"
#include "link/handler_gate.h"
#include "link/release_gatt_link.h"

namespace quorvane::ble {

namespace {

// The link is lost: say so once, mark it down and show it. The objects are released by the
// supervisor's next pass. Only the caller that turns LinkReady off prints, so a loss seen both
// by the handler and by the check after registration gives one line.
void MarkLinkLost(LinkContext& link) {
  if (!link.State.LinkReady.exchange(false)) return;
  link.UserConsole.Out("[-] BLE Gadget disconnected. Releasing handles to reconnect...\n");
  UpdateStatusTitle(link.State, link.UserConsole, link.Stop);
}

}  // namespace

void OnConnectionStatusChanged(LinkContext& link, BluetoothLEDevice& sender) {
  if (sender.ConnectionStatus() != BluetoothConnectionStatus::Disconnected) return;
  MarkLinkLost(link);
}

LinkSupervisor::LinkSupervisor(LinkContext& link, ConnectAttempt attempt)
    : link_(link), attempt_(std::move(attempt)) {}

LinkSupervisor::~LinkSupervisor() {
  if (!gattLink_.Empty() || link_.State.LinkReady.load()) Release();
}

void LinkSupervisor::Run(const std::function<void()>& beforeRelease) {
  while (!link_.Stop.stop_requested()) {
    RunPass();
    link_.TimeSource.SleepFor(RetryPause, link_.Stop);
  }
  if (beforeRelease) beforeRelease();
  Release();
}

void LinkSupervisor::RunPass() {
  if (link_.State.LinkReady.load()) return;
  Release();
  std::optional<std::string> error;
  try {
    if (attempt_(link_, gattLink_)) WatchLink();
  } catch (const PlatformError& failure) {
    error = ErrorText(failure);
  } catch (const std::exception& failure) {
    // Not a platform failure (out of memory, a broken invariant): reported and retried the
    // same way rather than ending the thread, and with it the Bluetooth side of the bridge.
    error = failure.what();
  }
  if (error) {
    // A call ended by the bridge's stop is not an error worth a line.
    if (!link_.Stop.stop_requested()) link_.UserConsole.Err("[!] BLE Error: " + *error + "\n");
    Release();
  }
}

void LinkSupervisor::WatchLink() {
  const std::shared_ptr<BluetoothLEDevice>& device = gattLink_.Device;
  if (!device) return;
  LinkContext& link = link_;
  auto gate = std::make_shared<HandlerGate>();
  gattLink_.ConnectionStatusChanged = GatedRegistration(
      gate, device->AddConnectionStatusChanged([&link, gate](BluetoothLEDevice& sender) {
        gate->Run([&] { OnConnectionStatusChanged(link, sender); });
      }));
  // LinkReady was published before the handler existed: a gadget lost in between raised its
  // event to nobody, so look once now.
  if (device->ConnectionStatus() == BluetoothConnectionStatus::Disconnected) MarkLinkLost(link_);
}

void LinkSupervisor::Release() {
  ReleaseGattLink(link_.State, link_.UserConsole, gattLink_, link_.Stop);
}

}  // namespace quorvane::ble
