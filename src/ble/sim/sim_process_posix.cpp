/*
 * Turns SIGUSR1 into a callback on an ordinary thread and appends lines to a log file. The signal
 * has to be blocked before other threads start, so that it stays pending for the signalfd; a poll
 * loop reads it there, and an eventfd tells that loop to end.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ble/sim/sim_process.h"

namespace quorvane::ble::sim {

namespace {

sigset_t LinkDropSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void BlockLinkDropSignal() {
  sigset_t set = LinkDropSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LinkDropSignal::LinkDropSignal(std::function<void()> dropEveryLink)
    : drop_(std::move(dropEveryLink)) {
  sigset_t set = LinkDropSet();
  // Several SIGUSR1 that arrive before one read merge into a single pending signal, hence a single
  // call of drop_.
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ < 0 || wakeFd_ < 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd waits[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signal, so once the destructor's wake-up is seen no further callback
      // starts.
      if ((waits[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) drop_();
    }
  });
}

LinkDropSignal::~LinkDropSignal() {
  if (thread_.joinable()) {
    (void)!eventfd_write(wakeFd_, 1);
    // Waits for a callback in progress. The descriptors may be closed only afterwards, because the
    // thread polls both.
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

AppendLog::AppendLog(const std::string& path)
    : handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
  if (handle_ < 0) std::perror(("[!] Cannot open the write log " + path).c_str());
}

AppendLog::~AppendLog() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool AppendLog::IsOpen() const {
  return handle_ >= 0;
}

void AppendLog::Append(std::string_view line) const {
  // O_APPEND: each write(2) lands whole at the end, whoever else appends.
  (void)!::write(static_cast<int>(handle_), line.data(), line.size());
}

}  // namespace quorvane::ble::sim
