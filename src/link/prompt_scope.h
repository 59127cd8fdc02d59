#pragma once

#include <atomic>

#include "console/terminal.h"

namespace quorvane::ble {

// Marks a console prompt as running (PromptActive) for the life of the scope, so the keyboard
// watcher leaves the input to the prompt; clears it again on every way out, exceptions included.
class PromptActiveScope {
 public:
  explicit PromptActiveScope(std::atomic<bool>& promptActive) : promptActive_(promptActive) {
    promptActive_.exchange(true);
    WakeKeyWait();  // the watcher stops watching the input the prompt reads
  }
  ~PromptActiveScope() {
    promptActive_.exchange(false);
    WakeKeyWait();  // and watches it again
  }
  PromptActiveScope(const PromptActiveScope&) = delete;
  PromptActiveScope& operator=(const PromptActiveScope&) = delete;

 private:
  std::atomic<bool>& promptActive_;
};

}  // namespace quorvane::ble
