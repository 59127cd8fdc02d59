/*
 * Runs a child program with its output in a log file, and reads its scheduler counters from /proc.
 * The constructor spawns the child, and a caller then polls the log for a known text before it
 * measures. Running() and the destructor share one flag that records whether the child was waited
 * for, because after that its pid may belong to another process.
 */
#include "bench_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane::bench {

namespace {

// Calls f(directory, thread id) for each thread of the program, under /proc/PID/task.
template <typename F>
void ForEachThread(pid_t pid, F f) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other names here are thread ids.
    if (entry->d_name[0] != '.') f(tasks + "/" + entry->d_name, std::atoi(entry->d_name));
  }
  ::closedir(dir);
}

}  // namespace

BenchProcess::BenchProcess(std::vector<std::string> argv, std::string logPath)
    : logPath_(std::move(logPath)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so stdout is already the log when stderr is made a copy
  // of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  // The pointers lead into the by-value argv, which outlives the spawn call. argv must hold at
  // least the program's name.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno. Throwing here also means the
  // destructor does not run, so no signal is sent with pid_ still -1.
  if (error != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

BenchProcess::~BenchProcess() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  // Up to 100 naps of 10 ms, about a second. Running() reaps the child as soon as it has ended,
  // which also ends the loop.
  for (int i = 0; i < 100 && Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

bool BenchProcess::Running() {
  if (reaped_) return false;
  // With WNOHANG the result is 0 while the child lives, so only its own pid marks it as reaped.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool BenchProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The log is read before the deadline is checked, so even a zero limit gets one look.
    if (Log().find(text) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SchedTimes BenchProcess::Sched() const {
  // /proc/PID/task/TID/schedstat: nanoseconds on a CPU, nanoseconds waiting for one, and the
  // count of time slices. Only threads alive now count; the bridge's and socat's live as long
  // as the program.
  uint64_t running = 0;
  uint64_t waiting = 0;
  ForEachThread(pid_, [&](const std::string& dir, pid_t) {
    std::ifstream in(dir + "/schedstat");
    uint64_t run = 0;
    uint64_t wait = 0;
    // A thread that ends between the listing and this read gives no numbers and is left out.
    if (in >> run >> wait) {
      running += run;
      waiting += wait;
    }
  });
  return {static_cast<double>(running) / 1e9, static_cast<double>(waiting) / 1e9};
}

std::string BenchProcess::Log() const {
  std::ifstream in(logPath_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorvane::bench
