#pragma once

// A program the benchmark starts and measures: its output goes to a log file, its CPU time is
// read from /proc while it runs.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::bench {

// What the scheduler counted for a program's threads, in seconds.
struct SchedTimes {
  double Running = 0;  // on a CPU (user and system time)
  double Waiting = 0;  // ready to run, but waiting for a CPU
};

class BenchProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with stdin from /dev/null and stdout and
  // stderr appended to logPath. Throws std::runtime_error when the program cannot be started.
  BenchProcess(std::vector<std::string> argv, std::string logPath);
  // Ends the program (SIGTERM, then SIGKILL after a second) and reaps it.
  ~BenchProcess();
  BenchProcess(const BenchProcess&) = delete;
  BenchProcess& operator=(const BenchProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& LogPath() const { return logPath_; }
  // Whether the program still runs (it is reaped here when it has ended).
  bool Running();
  // Waits until text appears in the log; false when the time runs out or the program ends.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit);
  // The scheduler's nanosecond counters, summed over the program's threads.
  SchedTimes Sched() const;
  double CpuSeconds() const { return Sched().Running; }
  // The log so far.
  std::string Log() const;

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace quorvane::bench
