#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quorvane::ble::sim {

// The simulated platform's callback thread: runs posted deliveries one at a time, in the order
// they were posted. Handlers of the link code run here, never on the thread that caused the
// event, as on a real platform.
class SimDispatcher {
 public:
  // A delivery that needs no allocation. Consecutive queued calls of the same fn and self are
  // run as one call with all their args, in the order posted (at most MaxRun at a time), so
  // that a run of deliveries costs one round of the callee's locking.
  using Call = void (*)(void* self, std::span<const uint64_t> args);
  static constexpr size_t MaxRun = 32;

  SimDispatcher();
  ~SimDispatcher();
  SimDispatcher(const SimDispatcher&) = delete;
  SimDispatcher& operator=(const SimDispatcher&) = delete;

  // Queues a delivery; dropped once Shutdown has begun.
  void Post(std::function<void()> task);
  // Queues fn(self, {arg}), with no allocation once the queue has grown to its working size.
  // Returns false when dropped because Shutdown has begun.
  bool PostCall(Call fn, void* self, uint64_t arg);
  // Queues a delivery and waits until it has run (runs it at once on the dispatcher thread).
  void PostAndWait(std::function<void()> task);
  // Waits until everything posted so far has run (returns at once on the dispatcher thread).
  void Drain();
  // Runs what is queued, then ends the thread. Idempotent.
  void Shutdown();
  bool OnDispatcherThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Task {
    std::function<void()> Run;
    Call Fn = nullptr;
    void* Self = nullptr;
    uint64_t Arg = 0;
  };

  enum class Pushed { Dropped, Queued, WakeUp };
  // Under mutex_: appends to the ring. WakeUp when the thread sleeps and the caller is to wake
  // it; Dropped once stopping.
  Pushed PushLocked(Task task);
  void Loop();
  void WaitFor(std::unique_lock<std::mutex>& lock, uint64_t sequence);

  std::mutex mutex_;
  std::condition_variable work_;  // the thread waits here for deliveries
  std::condition_variable done_;  // Drain and PostAndWait wait here
  // A ring that grows and never shrinks: a steady stream of deliveries allocates nothing.
  std::vector<Task> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  int waiters_ = 0;        // threads in WaitFor
  bool sleeping_ = false;  // the thread waits on work_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::ble::sim
