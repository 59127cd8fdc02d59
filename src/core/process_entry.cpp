#include "core/process_entry.h"

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "beacon/discovery_beacon.h"
#include "ble/client_to_gadget.h"
#include "ble/link_supervisor.h"
#include "console/keyboard_watcher.h"
#include "console/printable.h"
#include "console/status_title.h"
#include "console/std_console.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "core/clock.h"
#include "core/command_line.h"
#include "core/process_settings.h"
#include "core/tcp_client_service.h"
#include "core/tcp_listener.h"
#include "system/keep_awake.h"
#include "tools/version_resource.h"

namespace quorvane {

namespace {

// The build date and time are fixed when this file is compiled, e.g. "Dec  1 2026 12:45:33".
std::string Banner() {
  return "Quorvane BLE-to-TCP Bridge v" + std::string(BridgeVersion) +
         " (Built: " __DATE__ " " __TIME__ ")\n";
}

// Runs one of the Start... functions that create a worker thread. A thread the system cannot
// create stops start-up: false, after one line on standard error.
template <typename StartFn>
bool StartWorker(Console& console, std::string_view name, StartFn start) {
  try {
    start();
    return true;
  } catch (const std::system_error& error) {
    console.Err("[!] Could not start the " + std::string(name) + " thread: " + error.what() +
                ".\n");
    return false;
  }
}

std::string VerboseLine(bool verbose) {
  return std::string("[*] Verbose hex dump mode is ") + (verbose ? "ON" : "OFF") +
         " (Press 'v' at any time to toggle).\n";
}

}  // namespace

int RunBridge(int argc, char** argv, const PlatformFactory& makePlatform) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  CommandLine line = ParseCommandLine(args);

  // Everything below is used by detached threads that are never joined, so none of it may be
  // destroyed when this function returns: it is allocated once and deliberately never freed.
  static Console* const console = new StdConsole();
  if (line.GenerateResource) return GenerateVersionResource(*console);

  console->Out(Banner());
  KeepSystemAwake();
  MinimizeTimerSlack();
  IgnoreBrokenPipes();

  if (line.RejectedPort) {
    console->Err("[!] Invalid TCP port \"" + PrintableText(*line.RejectedPort) +
                 "\": expected a number from 1 to 65535.\n");
    return 1;
  }
  static BridgeState* const state = new BridgeState();
  state->GadgetNameFilter = line.GadgetNameFilter;
  state->ListenPort = line.ListenPort;
  state->VerboseDump.store(line.Verbose);

  UpdateStatusTitle(*state, *console);
  console->Out(VerboseLine(state->VerboseDump.load()));
  if (!StartWorker(*console, "keyboard watcher", [] { StartKeyboardWatcher(*state, *console); })) {
    return 1;
  }

  SocketHandle listenFd = OpenTcpListener(static_cast<uint16_t>(state->ListenPort));
  if (listenFd == InvalidSocket) {
    console->Err("[!] Failed to bind TCP port " + std::to_string(state->ListenPort) + "\n");
    return 1;
  }
  console->Out("[*] TCP Server listening on 0.0.0.0:" + std::to_string(state->ListenPort) +
               " (Sleep/Radio throttling blocked)\n");

  if (!StartWorker(*console, "discovery beacon", [] { StartDiscoveryBeacon(*state); })) return 1;
  static ClientChannel* const client = new ClientChannel(*state);
  static ble::Platform* const platform = makePlatform().release();
  if (!StartWorker(*console, "link supervisor", [] {
        ble::StartLinkSupervisor(*state, *console, SystemClock(), *platform, *client);
      })) {
    return 1;
  }

  static ClientServiceContext* const service = new ClientServiceContext{
      *state, *console, SystemClock(), *client, [](const uint8_t* bytes, int32_t length) {
        ble::WriteToGadget(*state, *console, bytes, length);
      }};
  RunTcpClientService(listenFd, *service);
  return 0;
}

}  // namespace quorvane
