#include "console/std_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace quorvane {
namespace {

// Puts a pipe in place of one of the standard descriptors for the life of the test.
class PipedStream {
 public:
  explicit PipedStream(int fd) : fd_(fd) {
    std::fflush(stdout);
    EXPECT_EQ(pipe(pipe_), 0);
    saved_ = dup(fd_);
    dup2(fd_ == STDIN_FILENO ? pipe_[0] : pipe_[1], fd_);
  }
  ~PipedStream() {
    Restore();
    CloseWriteEnd();
    close(pipe_[0]);
  }
  // Puts the original descriptor back.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int ReadEnd() const { return pipe_[0]; }
  int WriteEnd() const { return pipe_[1]; }
  void CloseWriteEnd() {
    if (pipe_[1] >= 0) close(pipe_[1]);
    pipe_[1] = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

std::string ReadAll(int fd) {
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, n);
  return all;
}

TEST(StdConsole, WritesWholeTextAndNoTitleWhenOutputIsNoTerminal) {
  // More than a pipe holds, so the text needs several partial writes.
  std::string big(300000, 'x');
  std::string written;
  {
    StdConsole console;
    PipedStream out(STDOUT_FILENO);
    std::thread drain([&] { written = ReadAll(out.ReadEnd()); });
    console.Out("[*] first\n");
    console.SetTitle("Quorvane BLE Bridge v1.6");
    console.Out(big);
    out.Restore();
    out.CloseWriteEnd();  // the pipe's last writer: the drain sees the end
    drain.join();
  }
  EXPECT_EQ(written, "[*] first\n" + big);
}

TEST(StdConsole, ReadsPromptAnswersFromStandardInput) {
  StdConsole console;
  PipedStream in(STDIN_FILENO);
  std::string typed = " 2 rest\ny\n";
  ASSERT_EQ(write(in.WriteEnd(), typed.data(), typed.size()), ssize_t(typed.size()));
  in.CloseWriteEnd();
  EXPECT_EQ(console.ReadWord(), "2");
  EXPECT_EQ(console.ReadWord(), "rest");
  EXPECT_EQ(console.ReadChar(), "y");
  EXPECT_EQ(console.ReadWord(), std::nullopt);
}

}  // namespace
}  // namespace quorvane
