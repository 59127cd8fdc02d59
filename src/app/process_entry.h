#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.h"

namespace quorvane {

// The exit code of a command line the program does not take.
inline constexpr int UsageExitCode = 2;

// How the program names itself in its usage and version lines.
struct ProgramName {
  std::string_view Name;       // as the user types it, e.g. "quorvane_relay"
  std::string_view UsageNote;  // lines added after the usage, or empty
};

// The whole program: command line, start-up, the bridge with its worker threads, the TCP client
// service on the calling thread, and the orderly stop on SIGINT, SIGTERM or SIGHUP. Returns the
// process exit code (after a stop by a signal, the process ends by that signal instead).
// program names it in --help, --version and refusals;
// arguments are the program's arguments after its name (ProgramArguments). makePlatform is
// called once, after the TCP listener is up, to make the Bluetooth platform the link supervisor
// drives.
int RunBridge(const ProgramName& program, const std::vector<std::string>& arguments,
              const PlatformFactory& makePlatform);

}  // namespace quorvane
