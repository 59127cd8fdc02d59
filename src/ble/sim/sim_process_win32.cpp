#include <windows.h>

#include <cstdio>

#include "ble/sim/sim_process.h"
#include "core/wide_text.h"

namespace quorvane::ble::sim {

void StartLinkDropSignal(std::function<void()>) {
  // No SIGUSR1 on Windows: links drop only by --sim-drop-after and --sim-drop-every there.
}

std::function<void(std::string_view line)> OpenAppendLog(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile lands whole at the end of the
  // file, like O_APPEND. The path is taken as UTF-8.
  HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "[!] Cannot open the write log %s: error %lu\n", path.c_str(),
                 GetLastError());
    return {};
  }
  return [file](std::string_view line) {
    DWORD written = 0;
    (void)WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  };
}

}  // namespace quorvane::ble::sim
