#include <io.h>
#include <windows.h>

#include "console/input_reader.h"
#include "core/wide_text.h"

namespace quorvane {

namespace {

// Reads what the console's line editing has finished (the console is in line mode with echo
// while a prompt reads), as UTF-8. A lone high surrogate at the end of a read waits for its
// partner in the next one.
bool ReadConsoleText(HANDLE console, std::string& out, std::wstring& pendingSurrogate) {
  wchar_t chunk[1024];
  DWORD count = 0;
  if (!ReadConsoleW(console, chunk, static_cast<DWORD>(std::size(chunk)), &count, nullptr) ||
      count == 0) {
    return false;
  }
  std::wstring text = pendingSurrogate + std::wstring(chunk, count);
  pendingSurrogate.clear();
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
    pendingSurrogate = text.back();
    text.pop_back();
  }
  // Ctrl+Z at the start of a line is the console's end of input.
  if (text.size() >= 1 && text[0] == 0x1A) return false;
  out = Utf8FromWide(text);
  return true;
}

}  // namespace

bool InputReader::Fill() {
  if (ended_) return false;
  buffer_.erase(0, position_);
  position_ = 0;
  HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  DWORD mode = 0;
  if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
    // A console: read its UTF-16 text, whatever the input code page.
    static std::wstring pendingSurrogate;  // one prompt reads at a time
    std::string text;
    while (ReadConsoleText(input, text, pendingSurrogate)) {
      if (text.empty()) continue;
      buffer_ += text;
      return true;
    }
    ended_ = true;
    return false;
  }
  // A pipe or a file: the bytes as they are (UTF-8 expected).
  char chunk[4096];
  DWORD count = 0;
  if (input != INVALID_HANDLE_VALUE && ReadFile(input, chunk, sizeof chunk, &count, nullptr) &&
      count > 0) {
    buffer_.append(chunk, count);
    return true;
  }
  ended_ = true;  // end of input, or an error that will not go away
  return false;
}

}  // namespace quorvane
