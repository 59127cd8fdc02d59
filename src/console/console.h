#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Everything the bridge says to or reads from its user goes through one Console. All text is
// UTF-8. The real console (StdConsole) writes to the process's standard streams; tests use a
// recording fake. Callable from any thread.
class Console {
 public:
  virtual ~Console() = default;

  // Writes to standard output, unbuffered.
  virtual void Out(std::string_view text) = 0;
  // Writes to standard error, unbuffered; everything written to Out before is already out.
  virtual void Err(std::string_view text) = 0;
  // Shows the bridge's state as the terminal title (nothing where there is no terminal).
  virtual void SetTitle(std::string_view title) = 0;

  // Prompt input. The caller has set PromptActive, so the keyboard watcher leaves the input
  // alone. ReadWord skips leading white space (empty lines too) and returns the word up to the
  // next white space, leaving the rest of the line for later reads (a word of more than a few
  // KiB comes back empty, with the rest of its line discarded). ReadChar skips white space
  // and returns the next character (one UTF-8 sequence). Both return nullopt once the input has
  // ended or failed.
  virtual std::optional<std::string> ReadWord() = 0;
  virtual std::optional<std::string> ReadChar() = 0;

  // For the bridge's stop; any thread. Ends a prompt read in progress, and every later one, as
  // if the input had ended. A console without a blocking input has nothing to end.
  virtual void EndInput() {}

  // For a prompt's start and its end; any thread. Wakes whatever waits for keys on this
  // console's input (the keyboard watcher), so that it sees PromptActive change and leaves the
  // input to the prompt or takes it back. A console without a keyboard watcher has none to wake.
  virtual void WakeKeyWatch() {}
};

}  // namespace quorvane
