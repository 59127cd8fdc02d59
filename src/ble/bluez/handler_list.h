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

  explicit HandlerList(bool open = true) : core_(std::make_shared<Core>(open)) {}

  // The registration removes the handler, also after the list's object is gone (then nothing).
  // Removal does not wait for a delivery under way: the pairing handler may be blocked on the
  // console.
  EventRegistration Add(Handler handler) {
    uint64_t token = core_->Add(std::move(handler));
    return EventRegistration([weak = std::weak_ptr<Core>(core_), token] {
      if (auto core = weak.lock()) core->Remove(token);
    });
  }

  bool Empty() const {
    std::lock_guard lock(core_->mutex_);
    return core_->entries_->empty();
  }

  // Runs every handler in registration order, unless the gate is shut. Whatever a handler throws
  // fails only its own delivery (the seam's rule): the event and notification threads carry on.
  void Deliver(Args... args) {
    std::shared_ptr<const Entries> entries;
    {
      std::lock_guard lock(core_->mutex_);
      if (!core_->open_ || core_->entries_->empty()) return;
      entries = core_->entries_;
      core_->delivering_.push_back(std::this_thread::get_id());
    }
    for (const auto& entry : *entries) {
      try {
        entry.second(args...);
      } catch (...) {
      }
    }
    std::lock_guard lock(core_->mutex_);
    core_->delivering_.erase(std::find(core_->delivering_.begin(), core_->delivering_.end(),
                                       std::this_thread::get_id()));
    if (core_->delivering_.empty()) core_->idle_.notify_all();
  }

  void Open() {
    std::lock_guard lock(core_->mutex_);
    core_->open_ = true;
  }

  // After Shut() returns no delivery starts. One under way may still run: platform objects are
  // closed while the link code holds its locks, which a running handler may be waiting for.
  void Shut() {
    std::lock_guard lock(core_->mutex_);
    core_->open_ = false;
  }

  // Shut(), and waits for a delivery under way on another thread (one on this thread, from
  // inside a handler, cannot be waited for). For the watcher, whose handler fills a list the
  // link code reads without a lock once Stop() has returned.
  void ShutAndWait() {
    std::unique_lock lock(core_->mutex_);
    core_->open_ = false;
    core_->idle_.wait(lock, [this] {
      return std::all_of(core_->delivering_.begin(), core_->delivering_.end(),
                         [](std::thread::id id) { return id == std::this_thread::get_id(); });
    });
  }

 private:
  using Entries = std::vector<std::pair<uint64_t, Handler>>;

  // Shared with the registrations, which may outlive the list.
  struct Core {
    explicit Core(bool open) : open_(open) {}

    uint64_t Add(Handler handler) {
      std::lock_guard lock(mutex_);
      auto next = std::make_shared<Entries>(*entries_);
      uint64_t token = ++lastToken_;
      next->emplace_back(token, std::move(handler));
      entries_ = std::move(next);
      return token;
    }

    void Remove(uint64_t token) {
      std::lock_guard lock(mutex_);
      auto next = std::make_shared<Entries>(*entries_);
      next->erase(std::remove_if(next->begin(), next->end(),
                                 [token](const auto& entry) { return entry.first == token; }),
                  next->end());
      entries_ = std::move(next);
    }

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<const Entries> entries_ = std::make_shared<Entries>();
    std::vector<std::thread::id> delivering_;
    uint64_t lastToken_ = 0;
    bool open_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace quorvane::ble::bluez
