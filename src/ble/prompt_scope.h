#pragma once

#include <atomic>

namespace quorvane::ble {

// Marks a console prompt as running (PromptActive) for the life of the scope, so the keyboard
// watcher leaves the input to the prompt; clears it again on every way out, exceptions included.
class PromptActiveScope {
 public:
  explicit PromptActiveScope(std::atomic<bool>& promptActive) : promptActive_(promptActive) {
    promptActive_.exchange(true);
  }
  ~PromptActiveScope() { promptActive_.exchange(false); }
  PromptActiveScope(const PromptActiveScope&) = delete;
  PromptActiveScope& operator=(const PromptActiveScope&) = delete;

 private:
  std::atomic<bool>& promptActive_;
};

}  // namespace quorvane::ble
