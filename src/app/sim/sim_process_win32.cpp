#include <windows.h>

#include <cstdio>

#include "app/sim/sim_process.h"
#include "console/printable.h"
#include "core/wide_text.h"

namespace quorvane::ble::sim {

void BlockLinkDropSignal() {}

// No SIGUSR1 on Windows: links drop only by --sim-drop-after and --sim-drop-every there.
struct LinkDropSignal::Watch {};

LinkDropSignal::LinkDropSignal(std::function<void()>) {}

LinkDropSignal::~LinkDropSignal() = default;

AppendLog::AppendLog(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile lands whole at the end of the
  // file, like O_APPEND. The path is taken as UTF-8.
  HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // The path as typed may hold terminal controls: shown through the printable filter.
    std::fprintf(stderr, "[!] Cannot open the write log %s: error %lu\n",
                 PrintableText(path).c_str(), GetLastError());
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
}

AppendLog::~AppendLog() {
  if (IsOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendLog::IsOpen() const {
  return handle_ != -1;
}

void AppendLog::Append(std::string_view line) const {
  DWORD written = 0;
  (void)WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr);
}

}  // namespace quorvane::ble::sim
