#include "core/client_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_sockets.h"

namespace quorvane {
namespace {

using testing::IsReadable;
using testing::OwnedSocket;
using testing::Pattern;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A channel whose client is one end of a socket pair with small buffers, so that a reader that
// does not keep up shows within a few kilobytes. The test reads the other end.
class ClientChannelOverSocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SocketPair ends = testing::ConnectedPair(/*peerReceiveBuffer=*/4096);
    ASSERT_TRUE(ends.Bridge.Valid());
    peer_ = std::move(ends.Peer);
    testing::SetSendBuffer(ends.Bridge.Get(), 4096);
    // A send that blocked by mistake gives up after this instead of hanging the test.
    testing::LimitSendWait(ends.Bridge.Get(), std::chrono::seconds(5));
    channel_.Install(ends.Bridge.Release());
  }

  // Hands the bytes over and says whether the call came back without waiting on the socket.
  bool SendReturnsAtOnce(const std::string& bytes) {
    auto start = std::chrono::steady_clock::now();
    channel_.SendToClient(Bytes(bytes));
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(4);
  }

  BridgeState state_;
  ClientChannel channel_{state_};
  OwnedSocket peer_;
};

TEST_F(ClientChannelOverSocketPair, KeepsTheOrderWhileTheClientFallsBehind) {
  constexpr size_t Chunk = 1000;
  constexpr size_t Chunks = 200;
  ASSERT_NE(channel_.WakeFd(), InvalidSocket);
  EXPECT_FALSE(IsReadable(channel_.WakeFd()));

  // The first half goes in while nobody reads: most of it has to wait in the backlog.
  for (size_t i = 0; i < Chunks / 2; ++i) {
    ASSERT_TRUE(SendReturnsAtOnce(Pattern(i * Chunk, Chunk)));
  }
  EXPECT_TRUE(channel_.HasBacklog());
  EXPECT_TRUE(IsReadable(channel_.WakeFd())) << "the client service is not woken for the backlog";

  // The second half arrives while the reader drains and the backlog is flushed in between.
  std::string received;
  for (size_t i = Chunks / 2; i < Chunks; ++i) {
    received += testing::ReceiveAvailable(peer_.Get());
    channel_.FlushBacklog();
    ASSERT_TRUE(SendReturnsAtOnce(Pattern(i * Chunk, Chunk)));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < Chunk * Chunks && std::chrono::steady_clock::now() < deadline) {
    channel_.FlushBacklog();
    received += testing::ReceiveUpTo(peer_.Get(), Chunk * Chunks - received.size(),
                                     std::chrono::milliseconds(50));
  }
  ASSERT_EQ(received.size(), Chunk * Chunks);
  EXPECT_TRUE(received == Pattern(0, Chunk * Chunks)) << "bytes reordered, lost or repeated";
  EXPECT_FALSE(channel_.HasBacklog());
  EXPECT_FALSE(IsReadable(channel_.WakeFd())) << "FlushBacklog leaves the wake-up set";
  EXPECT_FALSE(channel_.Overflowed());
}

TEST_F(ClientChannelOverSocketPair, DropsAClientThatStopsReadingOnceTheBacklogPassesOneMiB) {
  constexpr size_t Chunk = 64 * 1024;
  size_t handed = 0;
  while (!channel_.Overflowed() && handed < 8 * ClientChannel::MaxBacklog) {
    ASSERT_TRUE(SendReturnsAtOnce(Pattern(handed, Chunk)));
    handed += Chunk;
  }
  ASSERT_TRUE(channel_.Overflowed());
  // Up to MaxBacklog may wait; the client is dropped only past it.
  EXPECT_GT(handed, ClientChannel::MaxBacklog);
  EXPECT_FALSE(channel_.HasBacklog());

  // The socket is shut down, not closed: the client service still owns the descriptor.
  EXPECT_EQ(state_.ClientSocket != InvalidSocket, true);
  EXPECT_TRUE(testing::ReadsToEnd(peer_.Get())) << "the stalled client's socket stays open";
  // Nothing more goes to the dropped client, and nothing waits on it.
  EXPECT_TRUE(SendReturnsAtOnce(Pattern(0, Chunk)));
  EXPECT_FALSE(channel_.HasBacklog());

  channel_.Drop();
  EXPECT_EQ(state_.ClientSocket, InvalidSocket);
  EXPECT_FALSE(channel_.Overflowed());
}

TEST_F(ClientChannelOverSocketPair, HoldsARunOfNotificationsBackUntilTheCallThatEndsIt) {
  const SocketHandle peer = peer_.Get();
  // Without the link's leave, every call sends at once.
  channel_.SendToClient(Bytes("a"), /*moreFollow=*/true);
  EXPECT_EQ(testing::ReceiveUpTo(peer, 1), "a");

  channel_.AllowHolding(true);
  channel_.SendToClient(Bytes("bc"), true);
  channel_.SendToClient(Bytes("de"), true);
  EXPECT_FALSE(IsReadable(peer)) << "a notification of an unfinished run was sent";
  // Held bytes are not waiting for the socket: the client service is not woken for them.
  EXPECT_FALSE(channel_.HasBacklog());
  EXPECT_FALSE(IsReadable(channel_.WakeFd()));
  channel_.SendToClient(Bytes("f"), false);
  EXPECT_EQ(testing::ReceiveUpTo(peer, 5), "bcdef");

  // An empty notification ends a run as well.
  channel_.SendToClient(Bytes("gh"), true);
  channel_.SendToClient({}, false);
  EXPECT_EQ(testing::ReceiveUpTo(peer, 2), "gh");

  // A handler removed in the middle of a run never makes the call that ends it: withdrawing the
  // leave sends what is held, and later calls send at once.
  channel_.SendToClient(Bytes("ij"), true);
  channel_.AllowHolding(false);
  EXPECT_EQ(testing::ReceiveUpTo(peer, 2), "ij");
  channel_.SendToClient(Bytes("k"), true);
  EXPECT_EQ(testing::ReceiveUpTo(peer, 1), "k");
  EXPECT_EQ(testing::ReceiveAvailable(peer), "");
}

TEST_F(ClientChannelOverSocketPair, ALongRunIsSentOnceHoldLimitIsReached) {
  channel_.AllowHolding(true);
  constexpr size_t Chunk = 244;
  size_t handed = 0;
  while (handed + Chunk <= ClientChannel::HoldLimit) {
    channel_.SendToClient(Bytes(Pattern(handed, Chunk)), true);
    handed += Chunk;
  }
  EXPECT_FALSE(IsReadable(peer_.Get()));
  channel_.SendToClient(Bytes(Pattern(handed, Chunk)), true);
  handed += Chunk;
  EXPECT_TRUE(testing::WaitReadable(peer_.Get(), std::chrono::seconds(5)));

  std::string received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < handed && std::chrono::steady_clock::now() < deadline) {
    channel_.FlushBacklog();
    received +=
        testing::ReceiveUpTo(peer_.Get(), handed - received.size(), std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(received == Pattern(0, handed)) << "bytes reordered, lost or repeated";
}

TEST_F(ClientChannelOverSocketPair, DropsBytesWhileNoClientIsConnected) {
  channel_.Drop();
  channel_.SendToClient(Bytes("lost"));
  EXPECT_FALSE(channel_.HasBacklog());

  // A client installed later gets only what is sent after it came.
  testing::SocketPair ends = testing::ConnectedPair();
  ASSERT_TRUE(ends.Bridge.Valid());
  OwnedSocket later = std::move(ends.Peer);
  channel_.Install(ends.Bridge.Release());
  channel_.SendToClient(Bytes("kept"));
  EXPECT_EQ(testing::ReceiveUpTo(later.Get(), 4), "kept");
  EXPECT_EQ(testing::ReceiveAvailable(later.Get()), "");
}

TEST(ClientChannelOwnership, ClosesAClientStillInstalledWhenItGoes) {
  BridgeState state;
  testing::SocketPair ends = testing::ConnectedPair();
  ASSERT_TRUE(ends.Peer.Valid());
  {
    ClientChannel channel(state);
    channel.Install(ends.Bridge.Release());
  }
  EXPECT_EQ(state.ClientSocket, InvalidSocket);
  EXPECT_EQ(testing::ReadToEnd(ends.Peer.Get(), std::chrono::seconds(5)),
            testing::StreamEnd::Orderly);
}

}  // namespace
}  // namespace quorvane
