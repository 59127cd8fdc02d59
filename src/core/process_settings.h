#pragma once

namespace quorvane {

// Asks the kernel to wake the bridge's sleeps and waits as close to their deadlines as it can
// (the smallest timer slack), so keepalives and retries are not batched late.
void MinimizeTimerSlack();

// A client that vanishes in the middle of a send must not end the process: SIGPIPE is ignored
// and the send reports the error instead.
void IgnoreBrokenPipes();

}  // namespace quorvane
