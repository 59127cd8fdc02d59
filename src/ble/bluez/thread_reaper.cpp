#include "ble/bluez/thread_reaper.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace quorvane::ble::bluez {

namespace {

class ThreadReaper {
 public:
  ~ThreadReaper() {
    {
      std::lock_guard lock(mutex_);
      exiting_ = true;
    }
    handed_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    for (std::thread& thread : waiting_) thread.join();  // the reaper never started
  }

  void HandOver(std::thread thread) noexcept {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(thread));
    if (!reaper_.joinable()) {
      try {
        reaper_ = std::thread(&ThreadReaper::Run, this);
      } catch (const std::system_error&) {
        return;  // joined at exit
      }
    }
    handed_.notify_all();
  }

 private:
  // Reaper thread: joins each thread handed over, without the lock (a handed-over thread may
  // be handing over another object's thread on its way out). Ends at exit once none is left.
  void Run() {
    pthread_setname_np(pthread_self(), "ble-reaper");
    std::unique_lock lock(mutex_);
    for (;;) {
      handed_.wait(lock, [this] { return exiting_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::thread thread = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      thread.join();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable handed_;
  std::deque<std::thread> waiting_;
  bool exiting_ = false;
  std::thread reaper_;
};

}  // namespace

void HandOverToReaper(std::thread thread) noexcept {
  // Made on first use, destroyed (joining) at exit, after every object that hands over a thread.
  static ThreadReaper reaper;
  reaper.HandOver(std::move(thread));
}

}  // namespace quorvane::ble::bluez
