// The pairing agent's prompt threads, on a private bus (the mock BlueZ's): the agent owns them
// and joins them when it goes, also when its last owner goes on one of them.
#include "ble/bluez/pairing_agent.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ble/bluez/mock_bluez_env.h"

namespace quorvane::ble::bluez {
namespace {

using namespace std::chrono_literals;
using testing::MockBluez;

constexpr char Device[] = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";

// Stands in for a pairing under way: runs handler for each request. When it holds the agent,
// the agent goes with the last reference to it.
class Target final : public PairingTarget {
 public:
  explicit Target(std::function<void(DevicePairingRequestedEventArgs&)> handler)
      : handler_(std::move(handler)) {}
  uint32_t OfferedKinds() const override { return DevicePairingKinds::ConfirmPinMatch; }
  void RunPairingHandlers(DevicePairingRequestedEventArgs& request) override { handler_(request); }
  std::shared_ptr<void> HoldHandlers() override { return nullptr; }

  // Goes after Agent when the target goes.
  std::shared_ptr<void> AfterAgent;
  std::shared_ptr<PairingAgent> Agent;

 private:
  std::function<void(DevicePairingRequestedEventArgs&)> handler_;
};

// Threads of this process named as the agent names its prompt threads.
int PromptThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "ble-pairing") ++count;
  }
  closedir(tasks);
  return count;
}

class PairingAgentThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_ = std::make_unique<MockBluez>(R"({"adapters": [], "gadgets": []})");
    connection_ = sdbus::createSystemBusConnection();
    connection_->enterEventLoopAsync();
    agent_ = std::make_shared<PairingAgent>(*connection_, connection_);
    caller_ = sdbus::createSystemBusConnection();
  }
  void TearDown() override {
    route_.reset();
    agent_.reset();
    caller_.reset();
    connection_.reset();
    mock_.reset();
  }

  // Asks the agent, as BlueZ does, to confirm a passkey; true when it was confirmed.
  std::future<bool> AskToConfirm() {
    return std::async(std::launch::async, [this] {
      auto proxy = sdbus::createProxy(*caller_, connection_->getUniqueName(), PairingAgent::Path);
      auto call = proxy->createMethodCall("org.bluez.Agent1", "RequestConfirmation");
      call << sdbus::ObjectPath(Device) << uint32_t{123456};
      try {
        proxy->callMethod(call, std::chrono::microseconds(10s).count());
        return true;
      } catch (const sdbus::Error&) {
        return false;
      }
    });
  }

  std::unique_ptr<MockBluez> mock_;
  std::shared_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IConnection> caller_;
  std::shared_ptr<PairingAgent> agent_;
  std::shared_ptr<void> route_;
};

// A handler still busy after it has answered: the agent, once gone, has waited for it.
TEST_F(PairingAgentThreads, AgentThatGoesWaitsForAPromptThreadStillRunning) {
  std::promise<void> answered;
  std::atomic<bool> finished{false};
  auto target = std::make_shared<Target>([&](DevicePairingRequestedEventArgs& request) {
    request.Accept();
    answered.set_value();
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  route_ = agent_->Route(Device, target);
  auto confirmed = AskToConfirm();
  ASSERT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(confirmed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());

  connection_->leaveEventLoop();
  route_.reset();
  agent_.reset();
  EXPECT_TRUE(finished) << "the agent went while its prompt thread was still running";
  EXPECT_EQ(PromptThreads(), 0);
}

// The pairing owns the agent (as the bus does through it): the prompt thread drops the agent's
// last owner with its own last step, and the agent goes on that thread, which then ends.
TEST_F(PairingAgentThreads, AgentThatGoesOnItsOwnPromptThreadLetsThatThreadEnd) {
  std::promise<void> asked;
  std::promise<void> go;
  auto target = std::make_shared<Target>(
      [&, answer = go.get_future().share()](DevicePairingRequestedEventArgs& request) {
        asked.set_value();
        answer.wait_for(10s);
        request.Accept();
      });
  route_ = agent_->Route(Device, target);
  auto confirmed = AskToConfirm();
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);

  connection_->leaveEventLoop();
  route_.reset();
  target->Agent = std::move(agent_);
  target.reset();  // now the prompt thread holds the target, and through it the agent
  go.set_value();

  ASSERT_EQ(confirmed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (PromptThreads() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(PromptThreads(), 0);
}

// As above; the prompt thread then lingers and says when it is done, while the process exits at
// once: the line appears only when the exit waits for the thread, as its owner's join does, and
// the process ends clean (no leak or race report).
TEST_F(PairingAgentThreads, AgentThatGoesOnItsOwnPromptThreadHasThatThreadJoinedBeforeExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> asked;
        std::promise<void> go;
        std::promise<void> dropped;
        auto target = std::make_shared<Target>(
            [&, answer = go.get_future().share()](DevicePairingRequestedEventArgs& request) {
              asked.set_value();
              answer.wait_for(10s);
              request.Accept();
            });
        target->AfterAgent = std::shared_ptr<void>(nullptr, [&dropped](void*) {
          dropped.set_value();
          std::this_thread::sleep_for(500ms);
          std::fprintf(stderr, "prompt thread ended\n");
        });
        route_ = agent_->Route(Device, target);
        auto confirmed = AskToConfirm();
        if (asked.get_future().wait_for(10s) != std::future_status::ready) std::_Exit(2);
        connection_->leaveEventLoop();
        route_.reset();
        target->Agent = std::move(agent_);
        target.reset();
        go.set_value();
        if (confirmed.wait_for(10s) != std::future_status::ready) std::_Exit(3);
        // get() also joins the asking thread; a wait_for that finds the answer already there
        // does not, and std::exit runs no destructor that would.
        if (!confirmed.get()) std::_Exit(4);
        dropped.get_future().wait();
        caller_.reset();
        mock_.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "prompt thread ended");
}

}  // namespace
}  // namespace quorvane::ble::bluez
