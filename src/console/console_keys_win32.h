#pragma once

// Windows only: how the keyboard watcher sleeps on the console's input and takes the keys typed.
//
// The rules of the seam: ConsoleInputSource is the console's input queue and the watcher's
// wake-up, nothing more. Its calls are made on the KeyboardWatcher thread only; Wait may sleep
// for ever when asked to (INFINITE), the other calls never block. A failing console reads as one
// with nothing waiting; the source says so in Wait by not reporting input any more.

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace quorvane {

class ConsoleInputSource {
 public:
  enum class Ready {
    Wake,      // the wake-up was set (a prompt began or ended, or the stop): look again
    Input,     // an input event waits (of any kind: keys, mouse, focus, size, menu)
    TimedOut,  // the time-out passed with neither
  };

  virtual ~ConsoleInputSource() = default;

  // Sleeps until the wake-up is set or, when withInput, an input event waits, or until timeoutMs
  // (INFINITE: no time-out). A wake-up set before the call ends it at once, and only that call.
  virtual Ready Wait(bool withInput, DWORD timeoutMs) = 0;
  // The oldest waiting input event, left in the queue; false when none waits.
  virtual bool PeekWaiting(INPUT_RECORD& event) = 0;
  // Takes the oldest waiting input event out of the queue; false when none waits.
  virtual bool TakeWaiting(INPUT_RECORD& event) = 0;
};

// Sleeps until a typed key waits in source, a wake-up comes or limitMs passes (negative: no
// limit). While no prompt reads, input events that type nothing (mouse, focus, window size,
// menu, key releases, keys without a character) are taken out and dropped, and the sleep goes
// on: they neither end the wait nor wake the watcher again. While promptActive, the input is
// the prompt's: only a wake-up ends the wait, and nothing is taken. Events are dropped under
// lock, the lock a prompt takes before it reads, and only while no prompt is active. Returns
// false when the limit passed with nothing to report. KeyboardWatcher thread.
bool WaitForTypedKey(ConsoleInputSource& source, std::mutex& lock,
                     const std::atomic<bool>& promptActive, int limitMs);

// Takes the events waiting in source, up to what fills capacity bytes, and writes the
// characters they type as UTF-8 into buffer; returns the count of bytes. Never blocks. The
// caller holds the lock that serialises this read with the prompts. KeyboardWatcher thread.
size_t TakeTypedKeys(ConsoleInputSource& source, char* buffer, size_t capacity);

}  // namespace quorvane
