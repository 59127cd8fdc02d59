#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "console/console.h"

namespace quorvane::testing {

// A console that records every write with its stream and answers prompts from a script.
class FakeConsole final : public Console {
 public:
  enum class Stream { Out, Err };
  struct Write {
    Stream On;
    std::string Text;
  };

  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  void SetTitle(std::string_view title) override;
  std::optional<std::string> ReadWord() override;
  std::optional<std::string> ReadChar() override;

  // Queues typed input (as if typed with the line ends included); EndInput() closes the input.
  void Type(std::string text);
  void EndInput() override;

  std::vector<Write> Writes();
  std::string AllOut();  // everything written to standard output, in order
  std::string AllErr();
  std::string Title();
  std::vector<std::string> Titles();
  // Blocks (real time, bounded) until `needle` has appeared on either stream.
  bool WaitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // How many reads are blocked waiting for typed input.
  int WaitingReads();
  bool WaitForRead(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool NextByte(std::unique_lock<std::mutex>& lock, char& c);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Write> writes_;
  std::vector<std::string> titles_;
  std::string input_;
  bool inputEnded_ = false;
  int waitingReads_ = 0;
};

}  // namespace quorvane::testing
