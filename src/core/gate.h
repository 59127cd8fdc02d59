#pragma once

#include <condition_variable>
#include <mutex>

namespace quorvane {

// Closed until opened once; waiters pass from then on. Opening again changes nothing.
//
// A mutex and a condition variable rather than std::latch: GCC 12's libstdc++ for Windows has
// no futex and its atomic wait, on which std::latch rests, can miss the wake-up and wait for good.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace quorvane
