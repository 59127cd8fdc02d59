/*
 * Gives the simulator its SIGUSR1 handling and its write log on POSIX systems. The signal has to
 * be blocked before other threads start; a SignalWatch then receives it and runs the drop
 * function.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/sim/sim_process.h"
#include "console/printable.h"
#include "core/signal_watch_posix.h"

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
  // SIG_BLOCK adds to the thread's mask and keeps what is already blocked. Left unblocked and
  // unhandled, SIGUSR1 would end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

constexpr int LinkDropSignals[] = {SIGUSR1};

}  // namespace

struct LinkDropSignal::Watch {
  SignalWatch Signals;
};

LinkDropSignal::LinkDropSignal(std::function<void()> dropEveryLink)
    : watch_(new Watch{
          SignalWatch(LinkDropSignals, [drop = std::move(dropEveryLink)](int) { drop(); })}) {}

// Defined here because unique_ptr can delete Watch only where the type is complete.
LinkDropSignal::~LinkDropSignal() = default;

AppendLog::AppendLog(const std::string& path)
    : handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
  if (handle_ >= 0) return;
  // Copied at once, since later calls may change errno or reuse strerror's buffer.
  const std::string reason = std::strerror(errno);
  // The path as typed may hold terminal controls: shown through the printable filter.
  std::fprintf(stderr, "[!] Cannot open the write log %s: %s\n", PrintableText(path).c_str(),
               reason.c_str());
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
