/*
 * Runs one thread that polls a signalfd and an eventfd: a signal goes to the callback, the eventfd
 * ends the loop. The constructor starts it once both descriptors exist, and the destructor wakes
 * and joins it before closing them.
 */
#include "core/signal_watch_posix.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

SignalWatch::SignalWatch(std::span<const int> signals, std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ >= 0 && wakeFd_ >= 0) thread_ = std::thread([this] { Run(); });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    (void)!eventfd_write(wakeFd_, 1);
    thread_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SignalWatch::Run() {
  for (;;) {
    pollfd waits[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is looked at first, so a signal ready at the same time stays unread and pending.
    if ((waits[1].revents & POLLIN) != 0) return;
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      onSignal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace quorvane
