/*
 * Stores writes, titles and typed input under one mutex, and lets threads wait for each other
 * through one condition variable. Type and EndInput feed the input that NextByte hands to ReadWord
 * and ReadChar, while Out and Err wake WaitFor.
 */
#include "support/fake_console.h"

#include <cctype>

namespace quorvane::testing {

void FakeConsole::Out(std::string_view text) {
  std::lock_guard lock(mutex_);
  writes_.push_back({Stream::Out, std::string(text)});
  changed_.notify_all();
}

void FakeConsole::Err(std::string_view text) {
  std::lock_guard lock(mutex_);
  writes_.push_back({Stream::Err, std::string(text)});
  changed_.notify_all();
}

void FakeConsole::SetTitle(std::string_view title) {
  std::lock_guard lock(mutex_);
  // Wakes nobody, because no wait looks at the titles.
  titles_.emplace_back(title);
}

// The caller must hold the lock; waiting releases it so that Type can add input. Queued bytes are
// served before the end of input is reported. If some are already there, the lock is never
// released and the raised count stays unseen.
bool FakeConsole::NextByte(std::unique_lock<std::mutex>& lock, char& c) {
  ++waitingReads_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !input_.empty() || inputEnded_; });
  --waitingReads_;
  if (input_.empty()) return false;
  c = input_.front();
  input_.erase(0, 1);
  return true;
}

std::optional<std::string> FakeConsole::ReadWord() {
  std::unique_lock lock(mutex_);
  char c = 0;
  do {
    if (!NextByte(lock, c)) return std::nullopt;
  } while (std::isspace(static_cast<unsigned char>(c)));
  std::string word(1, c);
  // Only the first byte is waited for, so a word has to be typed in one call. The white space
  // after it stays queued for the next read to skip.
  while (!input_.empty() && !std::isspace(static_cast<unsigned char>(input_.front()))) {
    word += input_.front();
    input_.erase(0, 1);
  }
  return word;
}

std::optional<std::string> FakeConsole::ReadChar() {
  std::unique_lock lock(mutex_);
  char c = 0;
  do {
    if (!NextByte(lock, c)) return std::nullopt;
  } while (std::isspace(static_cast<unsigned char>(c)));
  std::string ch(1, c);
  // Continuation bytes of a UTF-8 sequence belong to the same character.
  while (!input_.empty() && (static_cast<unsigned char>(input_.front()) & 0xC0) == 0x80) {
    ch += input_.front();
    input_.erase(0, 1);
  }
  return ch;
}

void FakeConsole::Type(std::string text) {
  std::lock_guard lock(mutex_);
  input_ += text;
  changed_.notify_all();
}

void FakeConsole::EndInput() {
  std::lock_guard lock(mutex_);
  inputEnded_ = true;
  changed_.notify_all();
}

std::vector<FakeConsole::Write> FakeConsole::Writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::string FakeConsole::AllOut() {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& w : writes_)
    if (w.On == Stream::Out) all += w.Text;
  return all;
}

std::string FakeConsole::AllErr() {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& w : writes_)
    if (w.On == Stream::Err) all += w.Text;
  return all;
}

std::string FakeConsole::Title() {
  std::lock_guard lock(mutex_);
  return titles_.empty() ? std::string() : titles_.back();
}

std::vector<std::string> FakeConsole::Titles() {
  std::lock_guard lock(mutex_);
  return titles_;
}

bool FakeConsole::WaitFor(const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& w : writes_)
      if (w.Text.find(needle) != std::string::npos) return true;
    // Joins each stream separately, so text split over several writes is found even with writes to
    // the other stream in between.
    std::string out, err;
    for (const auto& w : writes_) (w.On == Stream::Out ? out : err) += w.Text;
    return out.find(needle) != std::string::npos || err.find(needle) != std::string::npos;
  });
}

int FakeConsole::WaitingReads() {
  std::lock_guard lock(mutex_);
  return waitingReads_;
}

bool FakeConsole::WaitForRead(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count drops only once the reader wakes, so just after Type this can still see the earlier
  // wait.
  return changed_.wait_for(lock, limit, [&] { return waitingReads_ > 0; });
}

}  // namespace quorvane::testing
