/*
 * Relays TCP clients to the gadget one at a time: each is installed in the shared ClientChannel,
 * served by RelayClient until it ends, then dropped. The relay loop sleeps in WaitForClient,
 * flushes the channel's backlog when woken or writable, and passes what it reads to WriteToGadget.
 * LastClientActivity, which the gadget-to-client path also updates, decides when a keepalive is
 * due.
 */
#include "core/tcp_client_service.h"

#include <optional>
#include <string>

#include "console/status_title.h"
#include "console/traffic_log.h"
#include "core/socket_ops.h"

namespace quorvane {

namespace {

enum class ClientEnd { Left, StoppedReading };

// Milliseconds since the last traffic either way; 0 when the gadget-to-client path has just
// stored a tick newer than the one read here.
uint64_t IdleMs(ClientServiceContext& service) {
  uint64_t now = service.TimeSource.TickMs();
  uint64_t last = service.State.LastClientActivity.load();
  // With now 5000 and last 5010 the unsigned difference would wrap to a huge idle time and set off
  // a keepalive at once.
  return now > last ? now - last : 0;
}

// Relays one client until it leaves, or until it is dropped for not reading.
ClientEnd RelayClient(SocketHandle fd, ClientServiceContext& service) {
  BridgeState& state = service.State;
  ClientChannel& client = service.Client;
  uint8_t buffer[ClientReadSize];
  // Starts true so that the silence before this client connected does not count as idle time.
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
    // idle is below KeepaliveIdleMs here, so the remaining time cannot wrap. A wait that ends with
    // nothing ready goes round again and measures the idle time afresh, as gadget traffic may have
    // moved it.
    std::optional<Readiness> ready =
        WaitForClient(fd, client.WakeFd(), client.HasBacklog(), KeepaliveIdleMs - idle);
    if (!ready) return ClientEnd::Left;
    if (client.Overflowed()) return ClientEnd::StoppedReading;
    if (ready->Woken || ready->Writable) client.FlushBacklog();
    if (!ready->Readable) continue;

    // Worked out for each read, because the chunk size may change while the client is connected.
    const auto wanted = static_cast<size_t>(ClientReadSizeFor(state.GadgetChunkSize.load()));
    std::ptrdiff_t count = ReceiveFromClient(fd, buffer, wanted);
    if (count == ReceiveAgain) continue;
    // The channel may have overflowed during the wait or the read, so it is asked again to give
    // the right reason for the end.
    if (count <= 0) return client.Overflowed() ? ClientEnd::StoppedReading : ClientEnd::Left;
    state.LastClientActivity.store(service.TimeSource.TickMs());
    LogTraffic(state, service.UserConsole, TagTcpToBle, buffer, static_cast<size_t>(count));
    service.WriteToGadget(buffer, static_cast<int32_t>(count));
    // Stamps the time again after the write, so that a slow gadget write does not count as idle.
    restartIdle = true;
  }
}

}  // namespace

int ClientReadSizeFor(int32_t chunkSize) {
  if (chunkSize <= 0 || chunkSize >= ClientReadSize) return ClientReadSize;
  // Rounds down to whole chunks, so that a full read leaves no short chunk at its end: a limit of
  // 1000 and chunks of 300 would give 900. The check above also keeps a chunk size of 0 out of the
  // division.
  return ClientReadSize / chunkSize * chunkSize;
}

void RunTcpClientService(SocketHandle listenFd, ClientServiceContext& service) {
  BridgeState& state = service.State;
  Console& console = service.UserConsole;
  for (;;) {
    std::optional<SocketHandle> accepted = AcceptClient(listenFd);
    if (!accepted) return;
    if (*accepted == InvalidSocket) continue;
    SocketHandle fd = *accepted;
    service.Client.Install(fd);
    UpdateStatusTitle(state, console);
    console.Out("[+] TCP Client (Mount App) connected on port " + std::to_string(state.ListenPort) +
                "!\n");

    if (RelayClient(fd, service) == ClientEnd::StoppedReading) {
      console.Err("[!] TCP client stopped reading: dropped after 1 MiB of unsent gadget data.\n");
    }
    console.Out("[-] TCP Client disconnected.\n");
    service.Client.Drop();
    UpdateStatusTitle(state, console);
  }
}

}  // namespace quorvane
