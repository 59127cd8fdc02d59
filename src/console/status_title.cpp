/*
 * Builds the terminal title from the link and client state and passes it to the console. The two
 * locks are taken one after the other, not nested, and just to copy values, so the halves of a
 * title may show slightly different moments.
 */
#include "console/status_title.h"

#include <mutex>

#include "console/printable.h"
#include "core/version.h"

namespace quorvane {

std::string ComposeStatusTitle(BridgeState& state) {
  std::string title = "Quorvane BLE Bridge v";
  title += BridgeVersion;
  title += " | BLE: ";

  bool linkReady = false;
  std::string gadgetName;
  {
    std::lock_guard lock(state.GattLinkLock);
    linkReady = state.LinkReady.load();
    // A ready link without a Link object or a name shows plain "Connected".
    if (linkReady && state.Link) gadgetName = state.Link->ConnectedGadgetName;
  }
  if (linkReady) {
    title += "Connected";
    // The name comes from the air: it must not be able to carry a terminal escape sequence.
    if (!gadgetName.empty()) title += " (" + PrintableText(gadgetName) + ")";
  } else {
    title += "Scanning...";
  }

  title += " | TCP: ";
  bool clientConnected = false;
  {
    std::lock_guard lock(state.ClientLock);
    clientConnected = state.ClientSocket != InvalidSocket;
  }
  if (clientConnected) {
    title += "Client Connected";
  } else {
    title += "Waiting (Port " + std::to_string(state.ListenPort) + ")";
  }
  return title;
}

void UpdateStatusTitle(BridgeState& state, Console& console, const std::stop_token& stop) {
  // A stop requested after this check still lets this title through.
  if (stop.stop_requested()) return;
  console.SetTitle(ComposeStatusTitle(state));
}

}  // namespace quorvane
