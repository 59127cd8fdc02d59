#pragma once

#include <atomic>
#include <cstddef>

namespace quorvane {

// The terminal on standard input and output, shared by the keyboard watcher, the prompts and the
// title. While the watcher runs, the terminal is in key mode (no line editing, no echo; Ctrl+C
// still interrupts) between prompts and in line mode with echo while a prompt reads. The settings
// as found, and the window title as found, come back at every exit: return from main, exit(),
// and SIGINT, SIGTERM, SIGHUP and SIGQUIT where those have their default action (the process then
// still dies by the signal). Process-wide by nature: the signal handlers must find the settings.

// Puts back the settings and the title as found, now, and changes nothing afterwards. For the
// end of an orderly stop that ends the process by a signal, where exit handlers do not run.
// Async-signal-safe.
void RestoreTerminalAsFound();

bool StdinIsTerminal();
bool StdoutIsTerminal();

// Saves the terminal's settings as found and arms their restoring; from then on ReadWaitingKeys
// keeps the terminal in key mode. False when standard input is no terminal. Any thread.
bool StartKeyMode();

// Reads up to capacity bytes typed so far, without waiting. Reads nothing (returns 0) while
// promptActive is true, before StartKeyMode, while the process is not in the terminal's
// foreground and once the process is exiting. Switches the terminal into key mode first when it
// is not. Serialised with PromptInputMode: a prompt that starts meanwhile waits for this read to
// end, so the watcher never takes a key typed into the prompt. KeyboardWatcher thread.
size_t ReadWaitingKeys(const std::atomic<bool>& promptActive, char* buffer, size_t capacity);

// Waits until keys may be waiting for ReadWaitingKeys, or until WakeKeyWait: input on standard
// input while no prompt reads and the process is in the terminal's foreground. Waits without a
// time-out unless limitMs is not negative. On POSIX, while a prompt reads it looks again every
// 50 ms, and in the background every 100 ms, since nothing tells of the move to the foreground;
// on Windows a prompt's start and end wake it, and it sleeps until then. Once
// standard input has hung up, only a wake-up ends the wait. Returns false when the limit passed
// with nothing to report. KeyboardWatcher thread.
bool WaitForKeys(const std::atomic<bool>& promptActive, int limitMs);

// Ends the WaitForKeys under way, or the next one: a prompt began or ended (after PromptActive
// changed), or the watcher is to stop. Any thread; async-signal-safe on POSIX.
void WakeKeyWait();

// While one lives, the terminal is in line mode with echo so that a prompt's read gets a whole
// edited line; afterwards it is back in key mode. Does nothing unless key mode was started.
class PromptInputMode {
 public:
  PromptInputMode();
  ~PromptInputMode();
  PromptInputMode(const PromptInputMode&) = delete;
  PromptInputMode& operator=(const PromptInputMode&) = delete;
};

// Before the first title change: asks the terminal to save its window title, to be put back at
// exit. Returns false once the process is exiting (the title is then left alone).
bool SaveTitleOnce();

}  // namespace quorvane
