#pragma once

// The handlers registered on one event of one platform object, and the gate that decides
// whether a delivery may start. Deliveries run on the caller's thread (the event thread or a
// pairing prompt thread); the list's lock is never held while a handler runs.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ble/platform.h"

namespace quorvane::ble::bluez {

template <typename... Args>
class HandlerList {
 public:
  using Handler = std::function<void(Args...)>;

  explicit HandlerList(bool open = true) : open_(open) {}

  EventToken Add(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Entries>(*entries_);
    EventToken token = ++lastToken_;
    next->emplace_back(token, std::move(handler));
    entries_ = std::move(next);
    return token;
  }

  // Does not wait for a delivery under way: the pairing handler may be blocked on the console.
  void Remove(EventToken token) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Entries>(*entries_);
    next->erase(std::remove_if(next->begin(), next->end(),
                               [token](const auto& entry) { return entry.first == token; }),
                next->end());
    entries_ = std::move(next);
  }

  bool Empty() const {
    std::lock_guard lock(mutex_);
    return entries_->empty();
  }

  // Runs every handler in registration order, unless the gate is shut. A handler that throws
  // PlatformError fails only its own delivery.
  void Deliver(Args... args) {
    std::shared_ptr<const Entries> entries;
    {
      std::lock_guard lock(mutex_);
      if (!open_ || entries_->empty()) return;
      entries = entries_;
      delivering_.push_back(std::this_thread::get_id());
    }
    for (const auto& entry : *entries) {
      try {
        entry.second(args...);
      } catch (const PlatformError&) {
      }
    }
    std::lock_guard lock(mutex_);
    delivering_.erase(
        std::find(delivering_.begin(), delivering_.end(), std::this_thread::get_id()));
    if (delivering_.empty()) idle_.notify_all();
  }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }

  // After Shut() returns no delivery starts. One under way may still run: platform objects are
  // closed while the link code holds its locks, which a running handler may be waiting for.
  void Shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  // Shut(), and waits for a delivery under way on another thread (one on this thread, from
  // inside a handler, cannot be waited for). For the watcher, whose handler fills a list the
  // link code reads without a lock once Stop() has returned.
  void ShutAndWait() {
    std::unique_lock lock(mutex_);
    open_ = false;
    idle_.wait(lock, [this] {
      return std::all_of(delivering_.begin(), delivering_.end(),
                         [](std::thread::id id) { return id == std::this_thread::get_id(); });
    });
  }

 private:
  using Entries = std::vector<std::pair<EventToken, Handler>>;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::shared_ptr<const Entries> entries_ = std::make_shared<Entries>();
  std::vector<std::thread::id> delivering_;
  EventToken lastToken_ = 0;
  bool open_;
};

}  // namespace quorvane::ble::bluez
