#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "console/input_reader.h"
#include "console/std_console.h"
#include "console/terminal.h"
#include "core/wide_text.h"

namespace quorvane {

namespace {

// The console's output code page as found, put back at exit: the console outlives the bridge
// (a command prompt that started it), and its other programs expect their own code page.
UINT FoundOutputCodePage = 0;

void RestoreOutputCodePage() {
  if (FoundOutputCodePage != 0) SetConsoleOutputCP(FoundOutputCodePage);
}

// All text is UTF-8; the console shows it as such once its output code page is UTF-8.
void UseUtf8Output() {
  static std::once_flag done;
  std::call_once(done, [] {
    UINT found = GetConsoleOutputCP();
    if (found == 0 || found == CP_UTF8) return;  // no console, or UTF-8 already
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    FoundOutputCodePage = found;
    std::atexit(RestoreOutputCodePage);
  });
}

// Writes all of text, through partial writes. Output that cannot be written (a closed pipe, no
// console) is dropped: the console has nowhere else to report it.
void WriteAll(DWORD stream, std::string_view text) {
  // Text that anything in the process left in the C library's buffer goes out first.
  std::fflush(stdout);
  HANDLE handle = GetStdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

struct StdConsole::Impl {
  std::mutex ReadLock;   // one prompt read at a time
  InputReader Input{0};  // standard input
  std::mutex ReaderLock;
  HANDLE Reader = nullptr;  // the thread inside a prompt read; under ReaderLock
  bool Ended = false;       // EndInput was called; under ReaderLock

  // Runs one read, which EndInput can cancel (a blocking console or pipe read ends with an
  // error, which the reader takes as the end of input).
  template <typename Read>
  std::optional<std::string> Cancellable(Read read) {
    {
      std::lock_guard lock(ReaderLock);
      if (Ended) return std::nullopt;
      (void)DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &Reader,
                            THREAD_TERMINATE, FALSE, 0);
    }
    std::optional<std::string> answer = read();
    std::lock_guard lock(ReaderLock);
    if (Reader) CloseHandle(Reader);
    Reader = nullptr;
    if (Ended) return std::nullopt;
    return answer;
  }
};

StdConsole::StdConsole() : impl_(std::make_unique<Impl>()) {
  UseUtf8Output();
}
StdConsole::~StdConsole() = default;

void StdConsole::Out(std::string_view text) {
  WriteAll(STD_OUTPUT_HANDLE, text);
}

void StdConsole::Err(std::string_view text) {
  WriteAll(STD_ERROR_HANDLE, text);
}

void StdConsole::SetTitle(std::string_view title) {
  // The console window's own title: nothing is written into the output, so this is safe
  // whatever standard output is. Without a console the call fails, which changes nothing.
  if (!SaveTitleOnce()) return;
  (void)SetConsoleTitleW(WideFromUtf8(title).c_str());
}

std::optional<std::string> StdConsole::ReadWord() {
  std::lock_guard lock(impl_->ReadLock);
  PromptInputMode lineMode;
  return impl_->Cancellable([this] { return impl_->Input.ReadWord(); });
}

std::optional<std::string> StdConsole::ReadChar() {
  std::lock_guard lock(impl_->ReadLock);
  PromptInputMode lineMode;
  return impl_->Cancellable([this] { return impl_->Input.ReadChar(); });
}

void StdConsole::EndInput() {
  std::lock_guard lock(impl_->ReaderLock);
  impl_->Ended = true;
  if (impl_->Reader) (void)CancelSynchronousIo(impl_->Reader);
}

void StdConsole::WakeKeyWatch() {
  WakeKeyWait();
}

}  // namespace quorvane
