#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "ble/sim/sim_process.h"

namespace quorvane::ble::sim {

void StartLinkDropSignal(std::function<void()> dropEveryLink) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SIGUSR1 is blocked in every thread (the mask is inherited) and taken here, where dropping a
  // link may lock and wait like any other thread.
  std::thread([dropEveryLink = std::move(dropEveryLink)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0 && signal == SIGUSR1) dropEveryLink();
    }
  }).detach();
}

std::function<void(std::string_view line)> OpenAppendLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(("[!] Cannot open the write log " + path).c_str());
    return {};
  }
  // O_APPEND: each write(2) lands whole at the end, whoever else appends.
  return [fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); };
}

}  // namespace quorvane::ble::sim
