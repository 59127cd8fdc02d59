#include "app/tcp_client_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp_listener.h"
#include "support/fake_console.h"
#include "support/manual_clock.h"
#include "support/test_sockets.h"
#include "support/wait_until.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeConsole;
using testing::OwnedSocket;

const std::string Keepalive(1, '\0');

// Stands in for WriteToGadget: records each call's bytes, with the time it came.
class RecordingGadget {
 public:
  struct Call {
    std::string Bytes;
    std::chrono::steady_clock::time_point At;
  };

  GadgetWriter Writer() {
    return [this](const uint8_t* bytes, int32_t length) {
      std::lock_guard lock(mutex_);
      calls_.push_back(
          {std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
           std::chrono::steady_clock::now()});
      changed_.notify_all();
    };
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Waits (real time, bounded) until at least count calls have been made.
  bool WaitForCalls(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

  // Everything written, in order.
  std::string AllBytes() {
    std::string all;
    for (const Call& call : Calls()) all += call.Bytes;
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// The client service on its own thread, on a loopback listener, with a recording gadget and a
// fake console. Tests close their clients before the end; the listener is then shut down,
// which ends the service the way a failing accept does.
class TcpClientServiceOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = testing::ListenOnLoopback(port_);
    ASSERT_TRUE(listener_.Valid());
    state_.ListenPort = port_;
    service_ = std::thread([this] { served_ = RunTcpClientService(listener_.Get(), context_); });
  }

  void TearDown() override { EndService(); }

  void EndService() {
    if (!service_.joinable()) return;
    // A service waiting for the gadget's quiet moment after a client left gets it at once.
    clock_.SetAutoAdvance(true);
    ShutDownTcpListener(listener_.Get());
    service_.join();
    // Closed the way the bridge closes its listener: on Windows the shut-down already closed it.
    CloseTcpListener(listener_.Release());
  }

  OwnedSocket Connect(int receiveBuffer = 0) {
    OwnedSocket client = testing::ConnectToLoopback(port_, receiveBuffer);
    EXPECT_TRUE(client.Valid());
    return client;
  }

  size_t Count(const std::string& needle) {
    std::string all = console_.AllOut();
    size_t count = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

  bool WaitForCount(const std::string& needle, size_t count) {
    for (int i = 0; i < 200 && Count(needle) < count; ++i) std::this_thread::sleep_for(50ms);
    return Count(needle) >= count;
  }

  // After the count-th client has left, lets the virtual time pass the gadget's quiet moment,
  // so that the service accepts the next client.
  void LetTheGadgetQuietDown(size_t count) {
    ASSERT_TRUE(WaitForCount(DisconnectedLine, count));
    clock_.Advance(std::chrono::milliseconds(GadgetQuietMs));
  }

  // What the notification path does with the gadget's bytes: the time of traffic, then the
  // bytes to the client channel.
  void GadgetAnswers(const std::string& bytes) {
    state_.LastClientActivity.store(clock_.TickMs());
    client_.SendToClient({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  SocketHandle ClientSocket() {
    std::lock_guard lock(state_.ClientLock);
    return state_.ClientSocket;
  }

  std::string ConnectedLine() {
    return "[+] TCP Client (Mount App) connected on port " + std::to_string(port_) + "!\n";
  }
  const std::string DisconnectedLine = "[-] TCP Client disconnected.\n";

  BridgeState state_;
  FakeConsole console_;
  ClientChannel client_{state_};
  RecordingGadget gadget_;
  // Virtual time: the keepalive tests move it by hand, and the service's waits follow it.
  testing::ManualClock clock_;
  ClientServiceContext context_{state_, console_, clock_, client_, gadget_.Writer()};
  uint16_t port_ = 0;
  OwnedSocket listener_;
  std::thread service_;
  bool served_ = true;  // what the service returned
};

TEST(ClientReadSizeFor, AsksForTheMostWholeChunksThatFitIn512Bytes) {
  const std::vector<std::pair<int32_t, int>> cases = {
      {244, 488}, {20, 500},  {21, 504}, {182, 364}, {256, 512},
      {512, 512}, {300, 300}, {1, 512},  {0, 512},   {-1, 512}};
  for (const auto& [chunk, expected] : cases) {
    EXPECT_EQ(ClientReadSizeFor(chunk), expected) << "chunk " << chunk;
  }
}

TEST_F(TcpClientServiceOnLoopback, HandsEachReadToTheGadgetInOneCallOfWholeChunks) {
  state_.VerboseDump.store(true);
  state_.GadgetChunkSize.store(244);
  OwnedSocket client = Connect();
  std::string sent = testing::Pattern(0, 1500);
  ASSERT_TRUE(testing::SendAll(client.Get(), sent));

  for (int i = 0; i < 100 && gadget_.AllBytes().size() < sent.size(); ++i) {
    gadget_.WaitForCalls(gadget_.Calls().size() + 1, 100ms);
  }
  EXPECT_EQ(gadget_.AllBytes(), sent);
  std::vector<RecordingGadget::Call> calls = gadget_.Calls();
  EXPECT_GE(calls.size(), 3u);
  for (const RecordingGadget::Call& call : calls) {
    EXPECT_GE(call.Bytes.size(), 1u);
    EXPECT_LE(call.Bytes.size(), 488u);
  }
  // One traffic line per read, logged before the read goes to the gadget.
  EXPECT_EQ(Count("[TCP -> BLE]"), calls.size());
  client.Reset();
  EXPECT_TRUE(console_.WaitFor(DisconnectedLine));
}

TEST_F(TcpClientServiceOnLoopback, AcceptFailingForGoodEndsTheServiceWithALineNamingTheError) {
  OwnedSocket client = Connect();
  ASSERT_TRUE(console_.WaitFor(ConnectedLine()));
  client.Reset();
  ASSERT_TRUE(console_.WaitFor(DisconnectedLine));

  EndService();  // a listener that is shut down fails accept for good

  EXPECT_FALSE(served_);
  std::vector<std::string> lines;
  for (const std::string& reason : testing::AcceptErrorsAfterShutDown()) {
    lines.push_back("[!] Cannot accept TCP clients: " + reason + ". Exiting.\n");
  }
  EXPECT_THAT(console_.AllErr(), ::testing::AnyOfArray(lines));
}

TEST_F(TcpClientServiceOnLoopback, ServesASecondClientOnlyAfterTheFirstHasLeft) {
  OwnedSocket first = Connect();
  ASSERT_TRUE(console_.WaitFor(ConnectedLine()));
  EXPECT_EQ(console_.Writes()[0].On, FakeConsole::Stream::Out);
  EXPECT_NE(ClientSocket(), InvalidSocket);

  OwnedSocket second = Connect();
  ASSERT_TRUE(testing::SendAll(second.Get(), "second"));
  ASSERT_TRUE(testing::SendAll(first.Get(), "first"));
  ASSERT_TRUE(gadget_.WaitForCalls(1));
  // Give a wrongly accepted second client time to show before looking.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gadget_.AllBytes(), "first");
  EXPECT_EQ(Count(ConnectedLine()), 1u);

  first.Reset();
  LetTheGadgetQuietDown(1);
  ASSERT_TRUE(gadget_.WaitForCalls(2));
  EXPECT_EQ(gadget_.AllBytes(), "firstsecond");
  EXPECT_EQ(console_.AllOut(), ConnectedLine() + DisconnectedLine + ConnectedLine());

  second.Reset();
  ASSERT_TRUE(WaitForCount(DisconnectedLine, 2));
  EXPECT_EQ(ClientSocket(), InvalidSocket);
}

TEST_F(TcpClientServiceOnLoopback, SendsAKeepaliveAfterIdleTimeOnlyWhileTheLinkIsReady) {
  state_.VerboseDump.store(true);
  OwnedSocket client = Connect();
  ASSERT_TRUE(console_.WaitFor(ConnectedLine()));

  // Link down: an idle client gets no keepalive.
  clock_.Advance(3200ms);
  std::this_thread::sleep_for(100ms);  // many of the service's wait slices
  EXPECT_TRUE(gadget_.Calls().empty());
  EXPECT_EQ(Count("[KEEPALIVE -> BLE]"), 0u);

  state_.LinkReady.store(true);
  clock_.Advance(2500ms);
  ASSERT_TRUE(gadget_.WaitForCalls(1));
  // The service restarts its idle clock once the keepalive is out (the virtual time stands
  // still meanwhile); the next interval counts from there.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return state_.LastClientActivity.load() == clock_.TickMs(); }));
  // One per idle interval, never sooner.
  clock_.Advance(2499ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gadget_.Calls().size(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(gadget_.WaitForCalls(2));
  std::vector<RecordingGadget::Call> calls = gadget_.Calls();
  EXPECT_EQ(calls[0].Bytes, Keepalive);
  EXPECT_EQ(calls[1].Bytes, Keepalive);
  EXPECT_TRUE(console_.WaitFor("[KEEPALIVE -> BLE] (1 bytes): 00 \n"));

  client.Reset();
  EXPECT_TRUE(console_.WaitFor(DisconnectedLine));
}

TEST_F(TcpClientServiceOnLoopback, GadgetTrafficHoldsTheKeepaliveOff) {
  state_.LinkReady.store(true);
  OwnedSocket client = Connect();
  ASSERT_TRUE(console_.WaitFor(ConnectedLine()));

  // What each gadget notification does to the idle clock, five times a second for 3 seconds.
  for (int i = 0; i < 15; ++i) {
    state_.LastClientActivity.store(clock_.TickMs());
    clock_.Advance(200ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gadget_.Calls().empty());

  // Quiet from the last notification on: the keepalive comes 2500 ms after it, not sooner.
  clock_.Advance(2299ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gadget_.Calls().empty());
  clock_.Advance(1ms);
  ASSERT_TRUE(gadget_.WaitForCalls(1));
  EXPECT_EQ(gadget_.Calls()[0].Bytes, Keepalive);

  client.Reset();
  EXPECT_TRUE(console_.WaitFor(DisconnectedLine));
}

TEST_F(TcpClientServiceOnLoopback, FlushesTheBacklogAsTheClientCatchesUp) {
  OwnedSocket client = Connect(4096);
  ASSERT_TRUE(console_.WaitFor(ConnectedLine()));

  // A small send buffer on the service's side, so the socket fills long before the backlog
  // could overflow. The client reads nothing until a backlog has formed.
  {
    std::lock_guard lock(state_.ClientLock);
    ASSERT_TRUE(testing::SetSendBuffer(state_.ClientSocket, 4096));
  }
  constexpr size_t Chunk = 4096;
  size_t handed = 0;
  while (!client_.HasBacklog() && handed < ClientChannel::MaxBacklog / 2) {
    std::string bytes = testing::Pattern(handed, Chunk);
    client_.SendToClient({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    handed += Chunk;
  }
  ASSERT_TRUE(client_.HasBacklog());

  // From here on the client service alone moves the backlog to the client.
  std::string received = testing::ReceiveUpTo(client.Get(), handed);
  EXPECT_EQ(received.size(), handed);
  EXPECT_TRUE(received == testing::Pattern(0, handed)) << "bytes reordered, lost or repeated";

  client.Reset();
  EXPECT_TRUE(console_.WaitFor(DisconnectedLine));
}

TEST_F(TcpClientServiceOnLoopback, DropsAClientThatStopsReadingAndAcceptsTheNext) {
  OwnedSocket stalled = Connect(4096);
  ASSERT_TRUE(console_.WaitFor(ConnectedLine()));

  constexpr size_t Chunk = 64 * 1024;
  std::string bytes(Chunk, 'x');
  for (size_t handed = 0; !client_.Overflowed() && handed < 64 * ClientChannel::MaxBacklog;
       handed += Chunk) {
    client_.SendToClient({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  ASSERT_TRUE(console_.WaitFor(DisconnectedLine));
  std::vector<FakeConsole::Write> writes = console_.Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].On, FakeConsole::Stream::Err);
  EXPECT_EQ(writes[1].Text,
            "[!] TCP client stopped reading: dropped after 1 MiB of unsent gadget data.\n");
  EXPECT_EQ(writes[2].Text, DisconnectedLine);
  EXPECT_TRUE(testing::ReadsToEnd(stalled.Get()));
  LetTheGadgetQuietDown(1);

  OwnedSocket next = Connect();
  ASSERT_TRUE(WaitForCount(ConnectedLine(), 2));
  ASSERT_TRUE(testing::SendAll(next.Get(), "hi"));
  ASSERT_TRUE(gadget_.WaitForCalls(1));
  EXPECT_EQ(gadget_.AllBytes(), "hi");
  next.Reset();
  EXPECT_TRUE(WaitForCount(DisconnectedLine, 2));
}

// With a next client already waiting in the listen queue, the gadget's answers to the one that
// left are still on their way: the next client is served only once the gadget has been quiet
// for GadgetQuietMs after the leave (GadgetQuietLimitMs at most), and gets only its own answers.
TEST_F(TcpClientServiceOnLoopback, ServesTheNextClientOnlyOnceTheGadgetIsQuietAfterTheLeave) {
  struct QuietCase {
    const char* Name;
    std::vector<uint64_t> AnswersAtMs;  // after the leave
    uint64_t ServedAtMs;
  };
  std::vector<uint64_t> everyFiftyMs;
  for (uint64_t at = 0; at < GadgetQuietLimitMs; at += 50) everyFiftyMs.push_back(at);
  const QuietCase cases[] = {
      {"nothing in flight", {}, GadgetQuietMs},
      {"answers in flight", {0, 60, 130}, 130 + GadgetQuietMs},
      {"a gadget that never falls quiet", everyFiftyMs, GadgetQuietLimitMs},
  };
  size_t served = 0;
  OwnedSocket current = Connect();
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(WaitForCount(ConnectedLine(), ++served));
    OwnedSocket next = Connect();
    ASSERT_TRUE(testing::SendAll(current.Get(), "ask"));
    ASSERT_TRUE(gadget_.WaitForCalls(2 * served - 1));
    current.Reset();
    ASSERT_TRUE(WaitForCount(DisconnectedLine, served));

    // Virtual time in 10 ms steps, up to just before the next client is due.
    for (uint64_t at = 0; at < c.ServedAtMs; at += 10) {
      if (at > 0) clock_.Advance(10ms);
      for (uint64_t answer : c.AnswersAtMs) {
        if (answer == at) GadgetAnswers("answer to the one that left");
      }
    }
    clock_.Advance(9ms);
    std::this_thread::sleep_for(50ms);  // many of the service's wait slices
    EXPECT_EQ(Count(ConnectedLine()), served) << "served before the gadget was quiet";
    EXPECT_TRUE(client_.Discarding());

    clock_.Advance(1ms);
    ASSERT_TRUE(WaitForCount(ConnectedLine(), served + 1));
    EXPECT_FALSE(client_.Discarding());
    ASSERT_TRUE(testing::SendAll(next.Get(), "mine"));
    ASSERT_TRUE(gadget_.WaitForCalls(2 * served));
    EXPECT_EQ(gadget_.Calls().back().Bytes, "mine");
    GadgetAnswers("my answer");
    EXPECT_EQ(testing::ReceiveUpTo(next.Get(), 9), "my answer");
    current = std::move(next);
  }
  current.Reset();
  EXPECT_TRUE(WaitForCount(DisconnectedLine, served + 1));
}

}  // namespace
}  // namespace quorvane
