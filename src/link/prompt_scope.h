#pragma once

#include <atomic>

#include "console/console.h"

namespace quorvane::ble {

// Marks a console prompt as running (PromptActive) for the life of the scope, so the keyboard
// watcher leaves the input to the prompt; clears it again on every way out, exceptions included.
// The console wakes its keyboard watcher at both ends.
class PromptActiveScope {
 public:
  PromptActiveScope(std::atomic<bool>& promptActive, Console& console)
      : promptActive_(promptActive), console_(console) {
    promptActive_.store(true);
    console_.WakeKeyWatch();  // the watcher stops watching the input the prompt reads
  }
  ~PromptActiveScope() {
    promptActive_.store(false);
    console_.WakeKeyWatch();  // and watches it again
  }
  PromptActiveScope(const PromptActiveScope&) = delete;
  PromptActiveScope& operator=(const PromptActiveScope&) = delete;

 private:
  std::atomic<bool>& promptActive_;
  Console& console_;  // not owned: the bridge's console outlives every prompt
};

}  // namespace quorvane::ble
