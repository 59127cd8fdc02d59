#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvane::ble::sim {

// The simulated platform's callback thread: runs posted deliveries one at a time, in the order
// they were posted. Handlers of the link code run here, never on the thread that caused the
// event, as on a real platform.
class SimDispatcher {
 public:
  SimDispatcher();
  ~SimDispatcher();
  SimDispatcher(const SimDispatcher&) = delete;
  SimDispatcher& operator=(const SimDispatcher&) = delete;

  // Queues a delivery; dropped once Shutdown has begun.
  void Post(std::function<void()> task);
  // Queues a delivery and waits until it has run (runs it at once on the dispatcher thread).
  void PostAndWait(std::function<void()> task);
  // Waits until everything posted so far has run (returns at once on the dispatcher thread).
  void Drain();
  // Runs what is queued, then ends the thread. Idempotent.
  void Shutdown();
  bool OnDispatcherThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Loop();
  void WaitFor(std::unique_lock<std::mutex>& lock, uint64_t sequence);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::ble::sim
