#include "ble/sim/sim_dispatcher.h"

#include <utility>

namespace quorvane::ble::sim {

SimDispatcher::SimDispatcher() : ring_(16), thread_([this] { Loop(); }) {}

SimDispatcher::~SimDispatcher() {
  Shutdown();
}

SimDispatcher::Pushed SimDispatcher::PushLocked(Task task) {
  if (stopping_) return Pushed::Dropped;
  if (count_ == ring_.size()) {
    std::vector<Task> larger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(larger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(task);
  ++count_;
  ++posted_;
  // A thread that is running deliveries finds this one without being woken.
  if (!sleeping_) return Pushed::Queued;
  sleeping_ = false;  // one wake-up is enough
  return Pushed::WakeUp;
}

void SimDispatcher::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (PushLocked({std::move(task), nullptr, nullptr, 0}) != Pushed::WakeUp) return;
  // Woken after the lock is released, the thread does not run into it at once.
  lock.unlock();
  work_.notify_one();
}

bool SimDispatcher::PostCall(Call fn, void* self, uint64_t arg) {
  std::unique_lock lock(mutex_);
  Pushed pushed = PushLocked({{}, fn, self, arg});
  lock.unlock();
  if (pushed == Pushed::WakeUp) work_.notify_one();
  return pushed != Pushed::Dropped;
}

void SimDispatcher::PostAndWait(std::function<void()> task) {
  if (OnDispatcherThread()) {
    task();
    return;
  }
  std::unique_lock lock(mutex_);
  Pushed pushed = PushLocked({std::move(task), nullptr, nullptr, 0});
  if (pushed == Pushed::Dropped) return;
  if (pushed == Pushed::WakeUp) work_.notify_one();
  WaitFor(lock, posted_);
}

void SimDispatcher::Drain() {
  if (OnDispatcherThread()) return;
  std::unique_lock lock(mutex_);
  WaitFor(lock, posted_);
}

void SimDispatcher::WaitFor(std::unique_lock<std::mutex>& lock, uint64_t sequence) {
  ++waiters_;
  done_.wait(lock, [&] { return finished_ >= sequence || (stopping_ && count_ == 0); });
  --waiters_;
}

void SimDispatcher::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    work_.notify_all();
    done_.notify_all();
  }
  if (thread_.joinable() && !OnDispatcherThread()) thread_.join();
}

void SimDispatcher::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (count_ == 0) {
      if (stopping_) {
        done_.notify_all();
        return;  // everything queued has run
      }
      sleeping_ = true;
      work_.wait(lock, [&] { return stopping_ || count_ > 0; });
      sleeping_ = false;
      continue;
    }
    Task task = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    // A call takes the calls of the same target queued right behind it along.
    uint64_t args[MaxRun];
    size_t run = 0;
    if (task.Fn) {
      args[run++] = task.Arg;
      while (run < MaxRun && count_ > 0 && ring_[head_].Fn == task.Fn &&
             ring_[head_].Self == task.Self) {
        args[run++] = ring_[head_].Arg;
        head_ = (head_ + 1) % ring_.size();
        --count_;
      }
    }
    // An empty ring starts again at its front: a trickle of deliveries keeps using the same
    // few entries instead of walking through memory it has not touched for a while.
    if (count_ == 0) head_ = 0;
    lock.unlock();
    if (task.Fn) {
      task.Fn(task.Self, std::span<const uint64_t>(args, run));
    } else {
      task.Run();
    }
    task = {};  // handlers' captures die here, outside the lock
    lock.lock();
    finished_ += run > 0 ? run : 1;  // a task with no fn is one delivery
    if (waiters_ > 0) done_.notify_all();
  }
}

}  // namespace quorvane::ble::sim
