#pragma once

#include <functional>
#include <thread>

namespace quorvane {

// The requests from outside to end the bridge (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C,
// Ctrl+Break and closing the console), turned into calls on a thread of its own, so that no
// work happens in a signal handler. Create it before any other thread exists: on Linux it
// blocks those signals in the creating thread, and so in every thread started after it.
// Destroying it stops and joins its thread.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts watching. The first request calls onStop, on the watching thread. A second one (a
  // user pressing Ctrl+C again while the stop takes its time) calls beforeDying there and then
  // ends the process at once by that signal. beforeDying must be async-signal-safe in spirit:
  // other threads are still running.
  void Watch(std::function<void()> onStop, std::function<void()> beforeDying);

  // Stops watching (and joins the watching thread): call before whatever onStop refers to
  // goes away. Requests that come later are left pending and change nothing.
  void Unwatch();

  // The signal of the first request, or 0 when none came.
  int Received() const;

  // Ends the process the way the received signal would have without this watcher, so that a
  // shell or a service manager sees the status it expects. Returns when no signal came.
  void ResendReceived();

  // The system's part, defined beside each system's implementation.
  struct Impl;

 private:
  Impl* impl_;  // owned
};

}  // namespace quorvane
