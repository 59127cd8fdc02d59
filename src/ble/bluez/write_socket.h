#pragma once

// The socket BlueZ hands out for AcquireWrite: each datagram sent on it becomes one ATT write
// without response, with no D-Bus round trip. BlueZ closes its end when the link goes.

#include <chrono>
#include <cstdint>
#include <span>

namespace quorvane::ble::bluez {

class WriteSocket {
 public:
  // Takes ownership of fd; mtu is the ATT MTU BlueZ reported with it.
  WriteSocket(int fd, uint16_t mtu);
  ~WriteSocket();
  WriteSocket(const WriteSocket&) = delete;
  WriteSocket& operator=(const WriteSocket&) = delete;

  // The largest value one datagram may carry; BlueZ drops larger ones without a word.
  size_t MaxValue() const { return mtu_ > 3 ? mtu_ - 3u : 0u; }

  // Sends one value, waiting (at most timeout) while the socket is full. Throws PlatformError;
  // after a failure the socket is useless (Broken()).
  void Send(std::span<const uint8_t> value, std::chrono::milliseconds timeout);
  bool Broken() const { return fd_ < 0; }

 private:
  int fd_;
  uint16_t mtu_;
};

}  // namespace quorvane::ble::bluez
