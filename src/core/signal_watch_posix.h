#pragma once

// Linux only: included by the _posix files that take signals on a thread of their own.

#include <functional>
#include <span>
#include <thread>

namespace quorvane {

// Takes the given signals through a signalfd and calls onSignal with each one's number, on a
// thread of its own, where it may lock and wait like any other thread. The signals must be
// blocked in every thread (block them before any thread starts), or their default action
// would come first. Destroying the watch wakes and joins its thread; signals that come later
// stay pending.
class SignalWatch {
 public:
  SignalWatch(std::span<const int> signals, std::function<void(int)> onSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // False when the system refused a descriptor: nothing is watched then.
  bool Watching() const { return thread_.joinable(); }

 private:
  void Run();

  std::function<void(int)> onSignal_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // ends the thread
  std::thread thread_;
};

}  // namespace quorvane
