#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvane::testing {

// Polls done every few milliseconds until it is true (then true) or limit has passed in real
// time (then false): for state that changes without an event to wait on.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvane::testing
