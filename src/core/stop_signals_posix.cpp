/*
 * Blocks the stop signals on construction and lets a SignalWatch hand them over on its own thread.
 * Received keeps the first request: while it is 0 a signal starts the orderly stop, afterwards a
 * signal ends the process through DieBy, which ResendReceived also uses.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <optional>

#include "core/signal_watch_posix.h"
#include "core/stop_signals.h"

namespace quorvane {

namespace {

constexpr int StopRequests[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t StopRequestSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : StopRequests) sigaddset(&set, signal);
  return set;
}

}  // namespace

struct StopSignals::Impl {
  sigset_t Set = StopRequestSet();
  sigset_t Previous{};
  std::atomic<int> Received{0};
  std::optional<SignalWatch> Watcher;
};

StopSignals::StopSignals() : impl_(new Impl) {
  pthread_sigmask(SIG_BLOCK, &impl_->Set, &impl_->Previous);
}

StopSignals::~StopSignals() {
  // The watching thread uses impl_, so it must be joined before the delete.
  Unwatch();
  pthread_sigmask(SIG_SETMASK, &impl_->Previous, nullptr);
  delete impl_;
}

namespace {

// The default action of the signal, delivered at once to the calling thread.
void DieBy(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // While the signal is blocked, raise only leaves it pending on this thread; the unblocking below
  // delivers it.
  raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void StopSignals::Watch(std::function<void()> onStop, std::function<void()> beforeDying) {
  Impl* impl = impl_;
  impl->Watcher.emplace(StopRequests, [impl, onStop = std::move(onStop),
                                       beforeDying = std::move(beforeDying)](int signal) {
    int expected = 0;
    // SIGINT then SIGTERM: the first stores 2, the second finds 2 instead of 0, and the process
    // dies by 15.
    if (impl->Received.compare_exchange_strong(expected, signal)) {
      onStop();
    } else {
      beforeDying();
      DieBy(signal);
    }
  });
  if (!impl->Watcher->Watching()) {
    // No way to watch: the signals get their default action back.
    impl->Watcher.reset();
    pthread_sigmask(SIG_UNBLOCK, &impl->Set, nullptr);
  }
}

void StopSignals::Unwatch() {
  // Joins the watching thread, so onStop, which runs on it, must not call this.
  impl_->Watcher.reset();
}

int StopSignals::Received() const {
  return impl_->Received.load();
}

void StopSignals::ResendReceived() {
  int signal = impl_->Received.load();
  if (signal != 0) DieBy(signal);
}

}  // namespace quorvane
