/*
 * Collects values from handler threads under a mutex and wakes the test thread after each one, so
 * that it can wait for a condition on the whole list.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvane::testing {

// What handlers on other threads saw, for the test thread to wait on (always with a bound).
template <typename T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<T>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must not call this recorder's methods, which
    // would lock it again.
    return changed_.wait_for(lock, timeout, [&] { return pred(items_); });
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([count](const auto& items) { return items.size() >= count; }, timeout);
  }
  std::vector<T> Items() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so later additions do not disturb the caller.
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace quorvane::testing
