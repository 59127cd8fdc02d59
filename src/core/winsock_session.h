#pragma once

// Windows only: Winsock must be started in a process before its first socket call.

namespace quorvane {

// Starts Winsock 2.2 once per process (later calls do nothing) and leaves it running until the
// process ends. A failure shows up as the failure of the socket call that follows.
void EnsureWinsock();

}  // namespace quorvane
