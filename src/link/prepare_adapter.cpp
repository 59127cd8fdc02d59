#include "link/prepare_adapter.h"

#include <string>
#include <utility>

#include "console/printable.h"

namespace quorvane::ble {

bool PrepareAdapter(LinkContext& link) {
  try {
    std::shared_ptr<BluetoothAdapter> adapter = link.Ble.GetDefaultAdapterAsync();
    if (!adapter) {
      link.UserConsole.Err(
          "[!] No Bluetooth adapter detected (USB radio may be asleep). Retrying...\n");
      // The platform may know better than "no adapter": told once, until the cause changes.
      std::string cause = link.Ble.NoAdapterCause();
      if (cause != link.NoAdapterCauseTold && !cause.empty()) {
        link.UserConsole.Err("[!] " + PrintableText(cause) + "\n");
      }
      link.NoAdapterCauseTold = std::move(cause);
      return false;
    }
    link.NoAdapterCauseTold.clear();
    std::shared_ptr<Radio> radio = adapter->GetRadio();
    if (radio && radio->State() != RadioState::On) {
      link.UserConsole.Out("[*] Bluetooth radio was powered off/asleep. Requesting power-on...\n");
      // Whether the request was granted is not checked: the scan follows either way, and the
      // next attempt asks again if the radio stayed off.
      radio->SetState(RadioState::On);
    }
  } catch (const PlatformError&) {
    // An adapter that cannot be queried may still scan; the scan decides.
  }
  return true;
}

}  // namespace quorvane::ble
