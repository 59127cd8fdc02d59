#pragma once

#include <memory>

#include "console/console.h"

namespace quorvane {

// The process's real console: standard output and error (unbuffered), the terminal title when
// standard output is a terminal, and prompt input from standard input.
class StdConsole final : public Console {
 public:
  StdConsole();
  ~StdConsole() override;

  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  void SetTitle(std::string_view title) override;
  std::optional<std::string> ReadWord() override;
  std::optional<std::string> ReadChar() override;
  void EndInput() override;
  void WakeKeyWatch() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
