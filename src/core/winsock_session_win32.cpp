#include <winsock2.h>

#include <mutex>

#include "core/winsock_session.h"

namespace quorvane {

void EnsureWinsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    // Never balanced by WSACleanup: detached threads may use sockets until the process ends.
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace quorvane
