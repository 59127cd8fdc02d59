#include "app/tcp_client_service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "console/status_title.h"
#include "console/traffic_log.h"
#include "core/socket_ops.h"

namespace quorvane {

namespace {

enum class ClientEnd { Left, StoppedReading, Stopping };

// How long the service waits before accepting again when the system is out of descriptors or
// memory: long enough not to spin, short enough that the next client hardly notices.
constexpr std::chrono::milliseconds AcceptShortagePause{100};

// Decides, after an accept that gave no client, whether the service accepts again. A passing
// failure is retried at once; a shortage is reported once (until a client is accepted again)
// and retried after a pause, so the next client is served once descriptors are free; any other
// failure is reported and ends the service.
bool AcceptAgainAfter(const AcceptResult& accept, ClientServiceContext& service,
                      bool& shortageReported) {
  switch (accept.Result) {
    case AcceptResult::Outcome::Accepted:
    case AcceptResult::Outcome::Passing:
      return true;
    case AcceptResult::Outcome::Shortage:
      if (!shortageReported) {
        service.UserConsole.Err("[!] Cannot accept a TCP client: " + accept.Reason +
                                ". Trying again.\n");
        shortageReported = true;
      }
      service.TimeSource.SleepFor(AcceptShortagePause, service.Stop);
      return true;
    case AcceptResult::Outcome::Failed:
      break;
  }
  service.UserConsole.Err("[!] Cannot accept TCP clients: " + accept.Reason + ". Exiting.\n");
  return false;
}

// Milliseconds since the last traffic either way; 0 when the gadget-to-client path has just
// stored a tick newer than the one read here.
uint64_t IdleMs(ClientServiceContext& service) {
  uint64_t now = service.TimeSource.TickMs();
  uint64_t last = service.State.LastClientActivity.load();
  return now > last ? now - last : 0;
}

// Waits, after a client has left at leftAt, until the gadget has been quiet for GadgetQuietMs
// or GadgetQuietLimitMs have passed since the leave, or a stop is requested. With no client
// installed, only the notification path renews LastClientActivity: it is the time of the
// gadget's last bytes (or of the client's last traffic, when that came later).
void AwaitGadgetQuiet(uint64_t leftAt, ClientServiceContext& service) {
  const uint64_t limit = leftAt + GadgetQuietLimitMs;
  for (;;) {
    const uint64_t lastTraffic = std::max(leftAt, service.State.LastClientActivity.load());
    const uint64_t until = std::min(lastTraffic + GadgetQuietMs, limit);
    const uint64_t now = service.TimeSource.TickMs();
    if (now >= until) return;
    // Wakes when the quiet moment would end; bytes that came meanwhile move that moment on.
    if (!service.TimeSource.SleepFor(std::chrono::milliseconds(until - now), service.Stop)) {
      return;
    }
  }
}

// Relays one client until it leaves, or until it is dropped for not reading.
ClientEnd RelayClient(SocketHandle fd, ClientServiceContext& service) {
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
    // The idle time is the injected clock's; so is the wait's deadline.
    const auto untilKeepalive = std::chrono::milliseconds(KeepaliveIdleMs - idle);
    const auto slice = service.TimeSource.WaitSlice(service.TimeSource.Deadline(untilKeepalive));
    std::optional<Readiness> ready = WaitForClient(fd, client.WakeFd(), client.HasBacklog(),
                                                   static_cast<uint64_t>(slice.count()));
    if (!ready) return ClientEnd::Left;
    if (service.Stop.stop_requested()) return ClientEnd::Stopping;
    if (client.Overflowed()) return ClientEnd::StoppedReading;
    if (ready->Woken || ready->Writable) client.FlushBacklog();
    if (!ready->Readable) continue;

    // Reads until the socket has nothing more, without waiting again in between: each read is
    // still one traffic line and one call of the gadget's writer. A stop, a dropped client or
    // gadget bytes waiting for room in the client's socket send the service back to its wait.
    for (;;) {
      const auto wanted = static_cast<size_t>(ClientReadSizeFor(state.GadgetChunkSize.load()));
      std::ptrdiff_t count = ReceiveFromClient(fd, buffer, wanted);
      if (count == ReceiveAgain) break;
      if (count <= 0) return client.Overflowed() ? ClientEnd::StoppedReading : ClientEnd::Left;
      state.LastClientActivity.store(service.TimeSource.TickMs());
      LogTraffic(state, service.UserConsole, TagTcpToBle, buffer, static_cast<size_t>(count));
      service.WriteToGadget(buffer, static_cast<int32_t>(count));
      restartIdle = true;
      // A short read has emptied the socket: the next read would only say so.
      if (static_cast<size_t>(count) < wanted) break;
      if (service.Stop.stop_requested() || client.Overflowed() || client.HasBacklog()) break;
    }
  }
}

}  // namespace

int ClientReadSizeFor(int32_t chunkSize) {
  if (chunkSize <= 0 || chunkSize >= ClientReadSize) return ClientReadSize;
  return ClientReadSize / chunkSize * chunkSize;
}

bool RunTcpClientService(SocketHandle listenFd, ClientServiceContext& service) {
  BridgeState& state = service.State;
  Console& console = service.UserConsole;
  bool shortageReported = false;
  while (!service.Stop.stop_requested()) {
    AcceptResult accept = AcceptClient(listenFd);
    if (accept.Result != AcceptResult::Outcome::Accepted) {
      // A stop shuts the listener down, which fails the accept: no error then.
      if (service.Stop.stop_requested()) return true;
      if (AcceptAgainAfter(accept, service, shortageReported)) continue;
      return false;
    }
    shortageReported = false;
    SocketHandle fd = accept.Socket;
    service.Client.Install(fd);
    UpdateStatusTitle(state, console, service.Stop);
    console.Out("[+] TCP Client (Mount App) connected on port " + std::to_string(state.ListenPort) +
                "!\n");

    ClientEnd end = RelayClient(fd, service);
    if (end == ClientEnd::StoppedReading) {
      console.Err("[!] TCP client stopped reading: dropped after 1 MiB of unsent gadget data.\n");
    }
    if (end == ClientEnd::Stopping) EndGracefully(fd);
    const uint64_t leftAt = service.TimeSource.TickMs();
    console.Out("[-] TCP Client disconnected.\n");
    service.Client.Drop();
    UpdateStatusTitle(state, console, service.Stop);
    if (end == ClientEnd::Stopping) break;
    AwaitGadgetQuiet(leftAt, service);
    service.Client.EndDiscarding();
  }
  return true;
}

}  // namespace quorvane
