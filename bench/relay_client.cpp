/*
 * Plays the client of a relay on loopback: it connects, then either pushes a long stream and
 * checks the echo as it arrives, or times small requests one by one. Both take their bytes from
 * one fixed repeating pattern addressed by stream offset, so no copy of what was sent is kept for
 * the comparison. Failures on an open connection come back as text in the result, and the
 * descriptors stay open for the caller to close. PushAndEcho() leaves its descriptor non-blocking.
 */
#include "relay_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

namespace quorvane::bench {

namespace {

using Steady = std::chrono::steady_clock;

// The stream repeats with a prime period, so that no block size of the relay lines up with it
// and a lost, doubled or reordered block shows in the echo.
constexpr size_t PatternPeriod = 65521;
// Caps a single send and sizes the receive buffer of the stream test.
constexpr size_t MaxBlock = 64 * 1024;

// The pattern, followed by its own start again, so that any MaxBlock bytes from any offset
// lie in one piece.
const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> bytes(PatternPeriod + MaxBlock);
    for (size_t i = 0; i < PatternPeriod; ++i) {
      // Only bits 13 to 20 of the product reach the byte. For i = 1 the shift gives 324027, whose
      // low byte is 187.
      bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    std::copy_n(bytes.begin(), MaxBlock, bytes.begin() + PatternPeriod);
    return bytes;
  }();
  return pattern;
}

const uint8_t* PatternAt(uint64_t offset) {
  return Pattern().data() + offset % PatternPeriod;
}

// Reads errno, so call it straight after the call that failed.
std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// Retries every 20 ms until the limit, since a relay just started may not be listening yet.
// Returns a descriptor the caller owns, or -1; even a zero limit gets one attempt.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (;;) {
    // Each attempt needs a new socket, because the state of one whose connect failed is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
      // which would distort the timings.
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    if (Steady::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Where and how the echo left the stream. A 0x00 in place of the expected byte, with the
// stream going on right after it, is the bridge's keepalive: the gadget echoes it, and it is
// sent only after 2.5 s without traffic either way, so the machine stood still that long.
std::string DescribeMismatch(const uint8_t* got, size_t count, uint64_t received, uint64_t sent) {
  // Tested first, since surplus bytes have no sent counterpart to be compared with.
  if (received + count > sent) {
    return "the echo has more bytes than were sent (" + std::to_string(received + count) + " of " +
           std::to_string(sent) + ")";
  }
  size_t at = 0;
  while (at < count && got[at] == PatternAt(received + at)[0]) ++at;
  std::string text = "the echo differs from the stream at byte " + std::to_string(received + at);
  // This wraps when at equals count, but the test below then stops before using it. For a
  // keepalive, the bytes after the zero must continue at the offset where the zero stood: A 0 B
  // against A B C gives at = 1, and B is compared with B.
  const size_t rest = count - at - 1;
  if (at < count && got[at] == 0 &&
      std::memcmp(got + at + 1, PatternAt(received + at), rest) == 0) {
    text += " (a keepalive byte 0x00 came in between: the stream stood still for 2.5 s)";
  }
  return text;
}

}  // namespace

// Sends and receives in one poll loop on one thread. The socket must be non-blocking: a blocking
// send could wait on full buffers while the relay waits for its echo to be read, and neither would
// move.
StreamResult PushAndEcho(int fd, uint64_t bytes, std::chrono::milliseconds stallLimit) {
  StreamResult result;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> in(MaxBlock);
  uint64_t sent = 0;
  uint64_t received = 0;
  const auto start = Steady::now();
  auto lastProgress = start;
  while (received < bytes) {
    // POLLOUT is asked for only while bytes remain to be sent; otherwise a writable socket would
    // wake poll at once and the loop would spin.
    pollfd poller{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
    // The 100 ms timeout lets the stall check below run even when nothing happens on the socket.
    int ready = ::poll(&poller, 1, 100);
    if (ready < 0 && errno != EINTR) {
      result.Error = ErrnoText("poll");
      return result;
    }
    bool moved = false;
    if (sent < bytes && (poller.revents & POLLOUT)) {
      // For 150000 bytes, with each send taken whole, the sizes are 65536, 65536 and 18928. A
      // partial send only advances the offset by less.
      size_t size = static_cast<size_t>(std::min<uint64_t>(bytes - sent, MaxBlock));
      ssize_t count = ::send(fd, PatternAt(sent), size, MSG_NOSIGNAL);
      if (count < 0 && errno != EAGAIN && errno != EINTR) {
        result.Error = ErrnoText("send");
        return result;
      }
      if (count > 0) {
        sent += static_cast<uint64_t>(count);
        moved = true;
      }
    }
    // A hang-up or error also goes to recv, which turns it into an end of stream or an errno, so a
    // dead connection ends the loop.
    if (poller.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t count = ::recv(fd, in.data(), in.size(), 0);
      if (count == 0) {
        result.Error = "the relay closed the connection after " + std::to_string(received) +
                       " of " + std::to_string(bytes) + " bytes";
        return result;
      }
      if (count < 0 && errno != EAGAIN && errno != EINTR) {
        result.Error = ErrnoText("recv");
        return result;
      }
      if (count > 0) {
        // The count is checked as well as the content, because surplus bytes could happen to
        // continue the pattern.
        if (received + static_cast<uint64_t>(count) > sent ||
            std::memcmp(in.data(), PatternAt(received), static_cast<size_t>(count)) != 0) {
          result.Error = DescribeMismatch(in.data(), static_cast<size_t>(count), received, sent);
          return result;
        }
        received += static_cast<uint64_t>(count);
        moved = true;
      }
    }
    auto now = Steady::now();
    if (moved) {
      // The limit applies to the time since the last byte moved either way, so a slow but steady
      // stream is not cut off.
      lastProgress = now;
    } else if (now - lastProgress > stallLimit) {
      result.Error = "no progress for " + std::to_string(stallLimit.count()) + " ms after " +
                     std::to_string(received) + " of " + std::to_string(bytes) + " bytes";
      return result;
    }
  }
  result.Seconds = std::chrono::duration<double>(Steady::now() - start).count();
  return result;
}

namespace {

// One request and its echo; the time in microseconds, or an error text.
std::optional<double> RoundTrip(int fd, const uint8_t* request, size_t size,
                                std::chrono::milliseconds replyLimit, std::string& error) {
  std::vector<uint8_t> in(size);
  const auto start = Steady::now();
  if (::send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    error = ErrnoText("send");
    return std::nullopt;
  }
  size_t got = 0;
  while (got < size) {
    // The cast rounds down, so past the check at least 1 ms remains for poll: with a limit of 2000
    // ms and 1999.7 ms gone, waited is 1999. A negative timeout would wait forever.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    if (waited >= replyLimit) {
      error = "no echo within " + std::to_string(replyLimit.count()) + " ms";
      return std::nullopt;
    }
    pollfd poller{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the reply limit decides.
    if (::poll(&poller, 1, static_cast<int>((replyLimit - waited).count())) <= 0) continue;
    // The echo may arrive in pieces, so each call asks only for what is still missing.
    ssize_t n = ::recv(fd, in.data() + got, size - got, 0);
    if (n <= 0) {
      error = n == 0 ? "the relay closed the connection" : ErrnoText("recv");
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  // Taken before the comparison, so that checking the bytes is not part of the measured time.
  const auto end = Steady::now();
  // Each request has its own bytes, so the echo of another one (or a keepalive byte) shows.
  if (std::memcmp(in.data(), request, size) != 0) {
    error = "the echo differs from the request";
    return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

// Keeps one request in flight across all connections, so the relays do not compete with each
// other. On a failure it stops at once, and Micros keeps the samples taken so far.
RoundTripResult RoundTrips(const std::vector<int>& fds, size_t size, int rounds,
                           std::chrono::microseconds pauseMin, std::chrono::microseconds pauseMax,
                           std::chrono::milliseconds replyLimit) {
  RoundTripResult result;
  result.Micros.resize(fds.size());
  // The fixed seed repeats the same sequence of pauses in each run of the program.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> pause(pauseMin.count(), pauseMax.count());
  for (int round = 0; round < rounds; ++round) {
    // The connections of one round get the same bytes, and the next round moves on by size: with
    // 20-byte requests, round 3 starts at offset 60.
    const uint8_t* request = PatternAt(static_cast<uint64_t>(round) * size);
    for (size_t k = 0; k < fds.size(); ++k) {
      // The starting connection moves on each round: with three, round 1 visits 1, 2, 0.
      size_t i = (k + static_cast<size_t>(round)) % fds.size();
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      std::optional<double> micros = RoundTrip(fds[i], request, size, replyLimit, result.Error);
      if (!micros) {
        result.Error = "connection " + std::to_string(i) + ", request " + std::to_string(round) +
                       ": " + result.Error;
        return result;
      }
      result.Micros[i].push_back(*micros);
    }
  }
  return result;
}

}  // namespace quorvane::bench
