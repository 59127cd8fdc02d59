#pragma once

// Small socket helpers for the core tests: a loopback listener for the client service, test
// clients and reads with a time limit. Everything stays on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace quorvane::testing {

// An owned descriptor, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~OwnedFd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A listener on 127.0.0.1 with a port of the system's choosing and a backlog of 1.
inline OwnedFd ListenOnLoopback(uint16_t& port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd.Get(), 1) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return OwnedFd();
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A client connected to 127.0.0.1:port; receiveBuffer > 0 shrinks its receive buffer first.
inline OwnedFd ConnectToLoopback(uint16_t port, int receiveBuffer = 0) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) {
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return OwnedFd();
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Reads until count bytes have come, the peer closed, or the time limit passed.
inline std::string ReceiveUpTo(int fd, size_t count,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (data.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    size_t want = std::min(sizeof buffer, count - data.size());
    ssize_t got = ::recv(fd, buffer, want, 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// Whatever has arrived by now, without waiting.
inline std::string ReceiveAvailable(int fd) {
  std::string data;
  char buffer[65536];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// Whether the peer has closed or shut down the connection (reads return end of stream),
// after reading and discarding whatever was still queued; waits at most limit.
inline bool ReadsToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
}

// Bytes 0, 1, ..., 250, 0, 1, ... from offset on: any reordering, loss or repeat shows.
inline std::string Pattern(size_t offset, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

}  // namespace quorvane::testing
