#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane {

namespace ble {
class GattSession;
class GattCharacteristic;
}  // namespace ble

inline constexpr std::string_view BridgeVersion = "1.6";

// A socket as the system names it: a descriptor on POSIX systems, a SOCKET on Windows (an
// unsigned pointer-sized value whose INVALID_SOCKET, all ones, is -1 here).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle InvalidSocket = -1;

// The process-wide variables and locks through which the bridge's threads meet. One instance
// lives for the whole process (tests make their own). No code path holds two of the locks at
// once; LogTraffic and UpdateStatusTitle take their own locks and are called with none held.
struct BridgeState {
  std::mutex ClientLock;    // ClientSocket, the client's backlog and every send to the client
  std::mutex GattLinkLock;  // the shared GattLink fields, ConnectedGadgetName, GadgetWriteOption
  std::mutex ConsoleLock;   // keeps traffic lines and the verbose-toggle message whole

  SocketHandle ClientSocket = InvalidSocket;  // guarded by ClientLock
  int32_t ListenPort = 2000;                  // read-only after start-up
  int32_t GadgetWriteOption = 1;              // 1 write without response, 0 with; GattLinkLock

  std::atomic<bool> LinkReady{false};
  std::atomic<bool> VerboseDump{false};
  std::atomic<bool> PromptActive{false};
  // Milliseconds on the monotonic tick; stored by the client service and the notification path.
  std::atomic<uint64_t> LastClientActivity{0};
  // The largest value one write to the gadget carries on the current link, as the write path
  // last computed it; the client service sizes its reads to whole chunks of it.
  std::atomic<int32_t> GadgetChunkSize{20};

  std::string ConnectedGadgetName;            // guarded by GattLinkLock
  std::string GadgetNameFilter = "Quorvane";  // UTF-8; read-only after start-up

  // The process-wide half of GattLink, read by WriteToGadget; guarded by GattLinkLock.
  // The other half (Device, NotifyCharacteristic) belongs to the link supervisor's thread.
  std::shared_ptr<ble::GattSession> GattSession;
  std::shared_ptr<ble::GattCharacteristic> WriteCharacteristic;
};

}  // namespace quorvane
