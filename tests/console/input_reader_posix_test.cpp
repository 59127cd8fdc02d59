/*
 * Feeds an InputReader through a pipe and checks the words and characters it hands back.
 * Successive ReadWord and ReadChar calls share one stream, so each result depends on what the
 * earlier calls consumed. The end of input and a failing descriptor both show as nullopt, distinct
 * from the empty string that answers an overlong word.
 */
#include "console/input_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quorvane {
namespace {

// A pipe whose write end the test types into.
class TypedPipe {
 public:
  TypedPipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~TypedPipe() {
    Close();
    close(fds_[0]);
  }
  int ReadEnd() const { return fds_[0]; }
  void Type(std::string_view text) {
    ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The reader meets the end of input only after this, once the bytes still in the pipe are read.
  // The -1 lets the destructor call Close again without closing the descriptor twice.
  void Close() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(InputReader, ReadsWordsAndKeepsTheRestOfTheLineForLater) {
  TypedPipe input;
  input.Type("\n  \n 12 extra\t words\n");
  InputReader reader(input.ReadEnd());
  EXPECT_EQ(reader.ReadWord(), "12");
  EXPECT_EQ(reader.ReadWord(), "extra");
  // Takes just the w of "words", so the next ReadWord starts in mid-word and returns "ords".
  EXPECT_EQ(reader.ReadChar(), "w");
  EXPECT_EQ(reader.ReadWord(), "ords");
}

TEST(InputReader, AnOverlongWordIsAnEmptyAnswerAndTheRestOfItsLineIsDiscarded) {
  TypedPipe input;
  InputReader reader(input.ReadEnd());
  const std::string longest(InputReader::MaxWordBytes, '1');
  // Far more than the pipe holds: typed while the reader reads.
  std::thread typist([&] {
    input.Type(longest + "\n");
    // The 4 MiB word gives one empty answer and takes "3 and more" with it, so the next word read
    // is "4".
    input.Type(std::string(4 << 20, '2') + " 3 and more\n4\n");
    input.Type(std::string(InputReader::MaxWordBytes + 1, '5'));
    input.Close();
  });
  EXPECT_EQ(reader.ReadWord(), longest);
  EXPECT_EQ(reader.ReadWord(), "");
  EXPECT_EQ(reader.ReadWord(), "4");
  EXPECT_EQ(reader.ReadWord(), "");  // the input ends inside the word
  EXPECT_EQ(reader.ReadWord(), std::nullopt);
  // Joined after the last read, because the typist can block in write until the reader has drained
  // the pipe.
  typist.join();
}

TEST(InputReader, ReadsOneUtf8CharacterAfterWhiteSpace) {
  TypedPipe input;
  input.Type("  \xC3\xA9y\n \xE2\x98\x85");
  input.Close();
  InputReader reader(input.ReadEnd());
  EXPECT_EQ(reader.ReadChar(), "\xC3\xA9");
  EXPECT_EQ(reader.ReadChar(), "y");
  EXPECT_EQ(reader.ReadChar(), "\xE2\x98\x85");
  EXPECT_EQ(reader.ReadChar(), std::nullopt);
}

TEST(InputReader, WaitsForTheRestOfAWordTypedInPieces) {
  TypedPipe input;
  InputReader reader(input.ReadEnd());
  input.Type("12");
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    input.Type("34 5\n");
  });
  EXPECT_EQ(reader.ReadWord(), "1234");
  typist.join();
  EXPECT_EQ(reader.ReadWord(), "5");
}

TEST(InputReader, ReturnsNothingOnceTheInputHasEnded) {
  TypedPipe input;
  input.Type("last");
  input.Close();
  InputReader reader(input.ReadEnd());
  EXPECT_EQ(reader.ReadWord(), "last");
  EXPECT_EQ(reader.ReadWord(), std::nullopt);
  EXPECT_EQ(reader.ReadChar(), std::nullopt);
  EXPECT_EQ(reader.ReadWord(), std::nullopt);
}

TEST(InputReader, ReturnsNothingWhenTheInputFails) {
  InputReader reader(-1);  // every read fails with EBADF
  EXPECT_EQ(reader.ReadWord(), std::nullopt);
  EXPECT_EQ(reader.ReadChar(), std::nullopt);
}

}  // namespace
}  // namespace quorvane
