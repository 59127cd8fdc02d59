#pragma once

// What the simulated bridge's program needs from the operating system: sim_process_posix.cpp
// and sim_process_win32.cpp implement it, and the build links the one for its system.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::ble::sim {

// Blocks SIGUSR1 in the calling thread. Call before any other thread is started, so that every
// thread inherits the blocked signal and only LinkDropSignal takes it. Nothing on Windows.
void BlockLinkDropSignal();

// Calls dropEveryLink whenever the process receives SIGUSR1, on a thread of its own where it
// may lock and wait like any other thread. Destroying it stops and joins that thread. Windows
// has no such signal: nothing happens there.
class LinkDropSignal {
 public:
  explicit LinkDropSignal(std::function<void()> dropEveryLink);
  ~LinkDropSignal();
  LinkDropSignal(const LinkDropSignal&) = delete;
  LinkDropSignal& operator=(const LinkDropSignal&) = delete;

 private:
  struct Watch;  // the system's part, defined beside each system's implementation
  std::unique_ptr<Watch> watch_;
};

// A file opened for appending (created when missing); each Append lands whole, with one write,
// even when other processes append to the same file.
class AppendLog {
 public:
  // Prints the reason on standard error when the file cannot be opened.
  explicit AppendLog(const std::string& path);
  ~AppendLog();
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;

  bool IsOpen() const;
  void Append(std::string_view line) const;

 private:
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

}  // namespace quorvane::ble::sim
