// The client channel with its sender and its client service on different threads: the service's
// looks at the channel never wait for ClientLock, and bytes keep their order while sends,
// flushes and clients coming and going overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client_channel.h"
#include "support/test_sockets.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(ClientChannelTurn, TheServiceReadsItsStateWithoutWaitingForClientLock) {
  BridgeState state;
  ClientChannel channel(state);
  testing::SocketPair ends = testing::ConnectedPair();
  ASSERT_TRUE(ends.Peer.Valid());
  channel.Install(ends.Bridge.Release());

  // A sender in the middle of its work holds ClientLock; the service still gets its answers.
  std::unique_lock held(state.ClientLock);
  auto answers = std::async(std::launch::async, [&channel] {
    return std::make_pair(channel.HasBacklog(), channel.Overflowed());
  });
  ASSERT_EQ(answers.wait_for(5s), std::future_status::ready)
      << "HasBacklog or Overflowed waits for ClientLock";
  EXPECT_EQ(answers.get(), std::make_pair(false, false));
  held.unlock();
  channel.Drop();
}

// Numbered 4-byte records, so that a lost, doubled or reordered record shows.
std::string Record(uint32_t n) {
  return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

TEST(ClientChannelTurn, EachClientGetsAnUnbrokenRunInOrderWhileSendsFlushesAndClientsOverlap) {
  BridgeState state;
  ClientChannel channel(state);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> next{0};

  // The gadget-to-client path: numbered records in bursts, slower than the client reads, so
  // that the backlog comes and goes without reaching its bound.
  std::thread sender([&] {
    while (!done.load()) {
      for (int i = 0; i < 16; ++i) {
        std::string bytes = Record(next.fetch_add(1));
        channel.SendToClient({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      }
      std::this_thread::sleep_for(50us);
    }
  });

  // The client service: five clients one after the other, each read while the backlog is
  // flushed in between, then dropped while the sender keeps going.
  for (int client = 0; client < 5; ++client) {
    testing::SocketPair ends = testing::ConnectedPair();
    ASSERT_TRUE(ends.Peer.Valid());
    testing::SetSendBuffer(ends.Bridge.Get(), 4096);
    const testing::OwnedSocket& peer = ends.Peer;
    channel.Install(ends.Bridge.Release());
    std::string received;
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
      channel.FlushBacklog();
      received += testing::ReceiveUpTo(peer.Get(), 64 * 1024, 1ms);
    }
    channel.Drop();
    received += testing::ReceiveAvailable(peer.Get());
    ASSERT_FALSE(channel.Overflowed());

    // The drop discards what waited, so the last record may have arrived in part.
    received.resize(received.size() / 4 * 4);
    ASSERT_GE(received.size(), 8u) << "client " << client << " got nearly nothing";
    uint32_t first;
    std::memcpy(&first, received.data(), 4);
    for (size_t at = 4; at < received.size(); at += 4) {
      uint32_t n;
      std::memcpy(&n, received.data() + at, 4);
      ASSERT_EQ(n, first + at / 4)
          << "client " << client << ": record " << at / 4 << " lost, doubled or out of order";
    }
  }
  done.store(true);
  sender.join();
}

}  // namespace
}  // namespace quorvane
