#include "core/tcp_client_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "console/status_title.h"
#include "console/traffic_log.h"

namespace quorvane {

namespace {

enum class ClientEnd { Left, StoppedReading, Stopping };

// What woke a wait for the client.
struct Readiness {
  bool Readable = false;  // data, an orderly close or an error on the client socket
  bool Writable = false;  // room for the backlog
  bool Woken = false;     // the gadget-to-client path put bytes into the backlog
};

// Whether accept failed only for this one connection (a client that gave up while waiting,
// a signal), so the service goes on accepting.
bool IsPassingAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// How long the service waits before accepting again when the system is out of descriptors or
// memory: long enough not to spin, short enough that the next client hardly notices.
constexpr std::chrono::milliseconds AcceptShortagePause{100};

// Whether accept failed because the system is short of descriptors or memory for now.
bool IsShortageAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Decides, after accept failed with error, whether the service accepts again. A passing error
// is retried at once; a shortage is reported once (until a client is accepted again) and
// retried after a pause, so the next client is served once descriptors are free; any other
// error is reported and ends the service.
bool AcceptAgainAfter(int error, ClientServiceContext& service, bool& shortageReported) {
  if (IsPassingAcceptError(error)) return true;
  const std::string reason = std::generic_category().message(error);
  if (IsShortageAcceptError(error)) {
    if (!shortageReported) {
      service.UserConsole.Err("[!] Cannot accept a TCP client: " + reason + ". Trying again.\n");
      shortageReported = true;
    }
    service.TimeSource.SleepFor(AcceptShortagePause, service.Stop);
    return true;
  }
  service.UserConsole.Err("[!] Cannot accept TCP clients: " + reason + ". Exiting.\n");
  return false;
}

// Milliseconds since the last traffic either way; 0 when the gadget-to-client path has just
// stored a tick newer than the one read here.
uint64_t IdleMs(ClientServiceContext& service) {
  uint64_t now = service.TimeSource.TickMs();
  uint64_t last = service.State.LastClientActivity.load();
  return now > last ? now - last : 0;
}

// Waits up to timeoutMs for the client socket to become readable, for room to send the
// backlog (when wantWrite) or for the wake-up of the gadget-to-client path. Returns nullopt
// when the wait itself fails, which ends the client; an interrupted wait reports nothing ready.
std::optional<Readiness> WaitForClient(int fd, int wakeFd, bool wantWrite, uint64_t timeoutMs) {
  pollfd watched[2] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                       {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  int result = ::poll(watched, count, static_cast<int>(std::min<uint64_t>(timeoutMs, INT_MAX)));
  if (result < 0) {
    if (errno == EINTR) return Readiness{};
    return std::nullopt;
  }
  if ((watched[0].revents & POLLNVAL) != 0) return std::nullopt;
  // A hang-up or an error on the client counts as readable: the read that follows reports it.
  Readiness ready;
  ready.Readable = (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready.Writable = wantWrite && (watched[0].revents & POLLOUT) != 0;
  ready.Woken = count == 2 && (watched[1].revents & POLLIN) != 0;
  return ready;
}

// Relays one client until it leaves, or until it is dropped for not reading.
ClientEnd RelayClient(int fd, ClientServiceContext& service) {
  BridgeState& state = service.State;
  ClientChannel& client = service.Client;
  uint8_t buffer[ClientReadSize];
  bool restartIdle = true;
  for (;;) {
    if (restartIdle) {
      state.LastClientActivity.store(service.TimeSource.TickMs());
      restartIdle = false;
    }
    uint64_t idle = IdleMs(service);
    if (idle >= KeepaliveIdleMs) {
      if (state.LinkReady.load()) {
        LogTraffic(state, service.UserConsole, TagKeepaliveToBle, &KeepaliveByte, 1);
        service.WriteToGadget(&KeepaliveByte, 1);
      }
      // The idle clock restarts whether or not a keepalive went out.
      restartIdle = true;
      continue;
    }
    std::optional<Readiness> ready =
        WaitForClient(fd, client.WakeFd(), client.HasBacklog(), KeepaliveIdleMs - idle);
    if (!ready) return ClientEnd::Left;
    if (service.Stop.stop_requested()) return ClientEnd::Stopping;
    if (client.Overflowed()) return ClientEnd::StoppedReading;
    if (ready->Woken || ready->Writable) client.FlushBacklog();
    if (!ready->Readable) continue;

    const auto wanted = static_cast<size_t>(ClientReadSizeFor(state.GadgetChunkSize.load()));
    ssize_t count = ::recv(fd, buffer, wanted, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return client.Overflowed() ? ClientEnd::StoppedReading : ClientEnd::Left;
    state.LastClientActivity.store(service.TimeSource.TickMs());
    LogTraffic(state, service.UserConsole, TagTcpToBle, buffer, static_cast<size_t>(count));
    service.WriteToGadget(buffer, static_cast<int32_t>(count));
    restartIdle = true;
  }
}

// The bridge is stopping: the client gets an orderly end of stream, not a reset. Bytes it sent
// that were never read would turn the close into a reset, so they are read and dropped first.
void CloseGracefully(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  uint8_t discard[4096];
  while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

int ClientReadSizeFor(int32_t chunkSize) {
  if (chunkSize <= 0 || chunkSize >= ClientReadSize) return ClientReadSize;
  return ClientReadSize / chunkSize * chunkSize;
}

bool RunTcpClientService(int listenFd, ClientServiceContext& service) {
  BridgeState& state = service.State;
  Console& console = service.UserConsole;
  bool shortageReported = false;
  while (!service.Stop.stop_requested()) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A stop shuts the listener down, which fails the accept: no error then.
      if (service.Stop.stop_requested()) return true;
      if (AcceptAgainAfter(errno, service, shortageReported)) continue;
      return false;
    }
    shortageReported = false;
    int noDelay = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    service.Client.Install(fd);
    UpdateStatusTitle(state, console);
    console.Out("[+] TCP Client (Mount App) connected on port " + std::to_string(state.ListenPort) +
                "!\n");

    ClientEnd end = RelayClient(fd, service);
    if (end == ClientEnd::StoppedReading) {
      console.Err("[!] TCP client stopped reading: dropped after 1 MiB of unsent gadget data.\n");
    }
    if (end == ClientEnd::Stopping) CloseGracefully(fd);
    console.Out("[-] TCP Client disconnected.\n");
    service.Client.Drop();
    UpdateStatusTitle(state, console);
  }
  return true;
}

}  // namespace quorvane
