#pragma once

namespace quorvane {

// Asks the system to wake the bridge's sleeps and waits as close to their deadlines as it can,
// so keepalives and retries are not batched late: the smallest timer slack on Linux; on Windows
// power throttling switched off (execution speed and timer resolution).
void MinimizeTimerSlack();

// Standard input, output or error that the process was started without (closed) are opened on
// the null device, before anything else opens a descriptor: otherwise the first descriptor the
// bridge opens would take their number, and a prompt would read, or a message be written to,
// one of the bridge's own (nothing to do on Windows, where a missing stream has no number).
void OpenMissingStandardStreams();

// A client that vanishes in the middle of a send must not end the process: SIGPIPE is ignored
// and the send reports the error instead (nothing to do on Windows, which has no SIGPIPE).
void IgnoreBrokenPipes();

}  // namespace quorvane
