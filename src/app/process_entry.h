#pragma once

#include <string>
#include <vector>

#include "app/bridge.h"

namespace quorvane {

// The whole program: command line, start-up, the bridge with its worker threads, the TCP client
// service on the calling thread, and the orderly stop on SIGINT, SIGTERM or SIGHUP. Returns the
// process exit code (after a stop by a signal, the process ends by that signal instead).
// arguments are the program's arguments after its name (ProgramArguments). makePlatform is
// called once, after the TCP listener is up, to make the Bluetooth platform the link supervisor
// drives.
int RunBridge(const std::vector<std::string>& arguments, const PlatformFactory& makePlatform);

}  // namespace quorvane
