#pragma once

#include <functional>
#include <memory>

#include "ble/platform.h"

namespace quorvane {

using PlatformFactory = std::function<std::unique_ptr<ble::Platform>()>;

// The whole program: command line, start-up, worker threads, then the TCP client service on
// the calling thread. Returns the process exit code. makePlatform is called once, after the
// TCP listener is up, to make the Bluetooth platform the link supervisor drives.
int RunBridge(int argc, char** argv, const PlatformFactory& makePlatform);

}  // namespace quorvane
