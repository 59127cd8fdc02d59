#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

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
  int SignalFd = -1;
  int WakeFd = -1;  // ends the watching thread
  std::atomic<int> Received{0};
  std::thread Watcher;
};

StopSignals::StopSignals() : impl_(new Impl) {
  pthread_sigmask(SIG_BLOCK, &impl_->Set, &impl_->Previous);
  impl_->SignalFd = signalfd(-1, &impl_->Set, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StopSignals::~StopSignals() {
  Unwatch();
  if (impl_->SignalFd >= 0) close(impl_->SignalFd);
  if (impl_->WakeFd >= 0) close(impl_->WakeFd);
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
  raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void StopSignals::Watch(std::function<void()> onStop, std::function<void()> beforeDying) {
  if (impl_->SignalFd < 0 || impl_->WakeFd < 0) {
    // No way to watch: the signals get their default action back.
    pthread_sigmask(SIG_UNBLOCK, &impl_->Set, nullptr);
    return;
  }
  Impl* impl = impl_;
  impl_->Watcher =
      std::thread([impl, onStop = std::move(onStop), beforeDying = std::move(beforeDying)] {
        for (;;) {
          pollfd waits[2] = {{impl->SignalFd, POLLIN, 0}, {impl->WakeFd, POLLIN, 0}};
          if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if ((waits[1].revents & POLLIN) != 0) return;
          signalfd_siginfo info{};
          if (read(impl->SignalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
          int expected = 0;
          if (impl->Received.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo))) {
            onStop();
          } else {
            beforeDying();
            DieBy(static_cast<int>(info.ssi_signo));
          }
        }
      });
}

void StopSignals::Unwatch() {
  if (!impl_->Watcher.joinable()) return;
  (void)!eventfd_write(impl_->WakeFd, 1);
  impl_->Watcher.join();
}

int StopSignals::Received() const {
  return impl_->Received.load();
}

void StopSignals::ResendReceived() {
  int signal = impl_->Received.load();
  if (signal != 0) DieBy(signal);
}

}  // namespace quorvane
