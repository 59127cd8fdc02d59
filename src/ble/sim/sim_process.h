#pragma once

// What the simulated bridge's program needs from the operating system: sim_process_posix.cpp
// and sim_process_win32.cpp implement it, and the build links the one for its system.

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::ble::sim {

// Calls dropEveryLink whenever the process receives SIGUSR1, on a thread of its own where it
// may lock and wait like any other thread. Call before any other thread is started, so that
// every thread inherits the blocked signal. Windows has no such signal: nothing happens there.
void StartLinkDropSignal(std::function<void()> dropEveryLink);

// Opens path for appending (created when missing). Returns a function that appends one line
// whole, with one write, even when other processes append to the same file; an empty function
// when the file cannot be opened (the reason is then printed on standard error).
std::function<void(std::string_view line)> OpenAppendLog(const std::string& path);

}  // namespace quorvane::ble::sim
