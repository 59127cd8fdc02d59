#include <winsock2.h>

#include <mutex>

#include "core/winsock_session.h"

namespace quorvane {

void EnsureWinsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    // Never balanced by WSACleanup: the listener, the client sockets and the beacon share this
    // one start and none of them outlives the others for sure; the system releases Winsock when
    // the process ends.
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace quorvane
