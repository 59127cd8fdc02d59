#pragma once

namespace quorvane {

// Asks the system to wake the bridge's sleeps and waits as close to their deadlines as it can,
// so keepalives and retries are not batched late: the smallest timer slack on Linux; on Windows
// power throttling switched off (execution speed and timer resolution).
void MinimizeTimerSlack();

// A client that vanishes in the middle of a send must not end the process: SIGPIPE is ignored
// and the send reports the error instead (nothing to do on Windows, which has no SIGPIPE).
void IgnoreBrokenPipes();

}  // namespace quorvane
