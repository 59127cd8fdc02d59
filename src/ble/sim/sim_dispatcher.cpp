#include "ble/sim/sim_dispatcher.h"

namespace quorvane::ble::sim {

SimDispatcher::SimDispatcher() : thread_([this] { Loop(); }) {}

SimDispatcher::~SimDispatcher() {
  Shutdown();
}

void SimDispatcher::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  ++posted_;
  changed_.notify_all();
}

void SimDispatcher::PostAndWait(std::function<void()> task) {
  if (OnDispatcherThread()) {
    task();
    return;
  }
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  uint64_t sequence = ++posted_;
  changed_.notify_all();
  WaitFor(lock, sequence);
}

void SimDispatcher::Drain() {
  if (OnDispatcherThread()) return;
  std::unique_lock lock(mutex_);
  WaitFor(lock, posted_);
}

void SimDispatcher::WaitFor(std::unique_lock<std::mutex>& lock, uint64_t sequence) {
  changed_.wait(lock, [&] { return done_ >= sequence || (stopping_ && queue_.empty()); });
}

void SimDispatcher::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable() && !OnDispatcherThread()) thread_.join();
}

void SimDispatcher::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // handlers' captures die here, outside the lock
    lock.lock();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace quorvane::ble::sim
