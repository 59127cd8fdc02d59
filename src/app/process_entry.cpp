#include "app/process_entry.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/printable.h"
#include "console/std_console.h"
#include "console/terminal.h"
#include "core/bridge_state.h"
#include "core/clock.h"
#include "core/command_line.h"
#include "core/process_settings.h"
#include "core/stop_signals.h"
#include "core/version.h"
#include "system/keep_awake.h"
#include "tools/version_resource.h"

namespace quorvane {

namespace {

// The build date and time are fixed when this file is compiled, e.g. "Dec  1 2026 12:45:33".
std::string Banner() {
  return "Quorvane BLE-to-TCP Bridge v" + std::string(BridgeVersion) +
         " (Built: " __DATE__ " " __TIME__ ")\n";
}

// Everything between the banner and the end of the stop. The objects are destroyed in the
// reverse order of their making: the bridge (client, beacon, prompt, link, platform), then the
// inhibitor lock.
int RunStarted(const CommandLine& line, Console& console, StopSignals& signals,
               const PlatformFactory& makePlatform) {
  std::unique_ptr<KeepAwake> awake = KeepSystemAwake();
  MinimizeTimerSlack();
  IgnoreBrokenPipes();

  if (line.RejectedPort) {
    console.Err("[!] Invalid TCP port \"" + PrintableText(*line.RejectedPort) +
                "\": expected a number from 1 to 65535.\n");
    return 1;
  }
  Bridge bridge(console, SystemClock(),
                BridgeOptions{line.GadgetNameFilter, line.ListenPort, line.Verbose});
  signals.Watch(
      [&console, &bridge] {
        console.Out("[*] Stopping: releasing the gadget...\n");
        bridge.RequestStop();
      },
      [] { RestoreTerminalAsFound(); });
  // Declared after the bridge, so destroyed before it: no request reaches a bridge that is gone.
  struct WatchEnd {
    StopSignals& Signals;
    ~WatchEnd() { Signals.Unwatch(); }
  } watchEnd{signals};
  if (!bridge.Start(makePlatform)) return 1;
  // The service ends on a stop, or when accept has failed for good: a failure, for a service
  // manager too.
  return bridge.Serve() ? 0 : 1;
}

}  // namespace

int RunBridge(const ProgramName& program, const std::vector<std::string>& arguments,
              const PlatformFactory& makePlatform) {
  CommandLine line = ParseCommandLine({arguments.begin(), arguments.end()});

  StdConsole console;
  if (line.GenerateResource) return GenerateVersionResource(console);
  const std::string usage = UsageText(program.Name) + std::string(program.UsageNote);
  if (line.ShowHelp) {
    console.Out(usage);
    return 0;
  }
  if (line.ShowVersion) {
    console.Out(std::string(program.Name) + " " + std::string(BridgeVersion) + "\n");
    return 0;
  }
  if (line.RefusedArgument) {
    console.Err(std::string(program.Name) + ": unknown option \"" +
                PrintableText(*line.RefusedArgument) + "\"\n" + usage);
    return UsageExitCode;
  }

  // Before any thread exists, so that every thread leaves these signals to the watcher.
  StopSignals signals;
  console.Out(Banner());
  int code = RunStarted(line, console, signals, makePlatform);
  // Every thread of the bridge has ended. A stop asked for by a signal ends the process by that
  // signal, as a shell expects, once the terminal and its title are as they were found.
  if (signals.Received() != 0) {
    RestoreTerminalAsFound();
    signals.ResendReceived();
  }
  return code;
}

}  // namespace quorvane
