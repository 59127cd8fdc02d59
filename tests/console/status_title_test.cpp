/*
 * Checks the wording of the terminal title and when it may be shown. A table sets the state's
 * fields by hand and compares the composed text. The second test holds ClientLock on one thread
 * while another composes the title, to show that GattLinkLock is free during that wait. The last
 * goes through PublishLink, WithdrawLink and a stop token, and counts the titles a fake console
 * received.
 */
#include "console/status_title.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "support/fake_console.h"

namespace quorvane {
namespace {

// ListenPort appears in Expected only in rows without a client; -5 and 70000 are printed as they
// stand, with no range check.
struct TitleCase {
  bool LinkReady;
  std::string GadgetName;
  int ClientSocket;
  int32_t ListenPort;
  std::string Expected;
};

TEST(ComposeStatusTitle, ShowsLinkAndClientState) {
  const std::string Head = "Quorvane BLE Bridge v1.6 | BLE: ";
  const TitleCase cases[] = {
      {false, "", InvalidSocket, 2000, Head + "Scanning... | TCP: Waiting (Port 2000)"},
      {false, "", 7, 2000, Head + "Scanning... | TCP: Client Connected"},
      {true, "Gadget1", InvalidSocket, 2000,
       Head + "Connected (Gadget1) | TCP: Waiting (Port 2000)"},
      {true, "Gadget1", 7, 2000, Head + "Connected (Gadget1) | TCP: Client Connected"},
      {true, "", InvalidSocket, 2000, Head + "Connected | TCP: Waiting (Port 2000)"},
      {false, "", InvalidSocket, -5, Head + "Scanning... | TCP: Waiting (Port -5)"},
      // A name left over from a lost link is not shown.
      {false, "Gadget1", InvalidSocket, 70000, Head + "Scanning... | TCP: Waiting (Port 70000)"},
      // The name comes from the air; it cannot smuggle a terminal escape sequence in.
      {true, "Evil\x1b]0;owned\x07", 7, 2000,
       Head + "Connected (Evil?]0;owned?) | TCP: Client Connected"},
  };
  for (const auto& c : cases) {
    BridgeState state;
    auto link = std::make_shared<LinkSnapshot>();
    link->ConnectedGadgetName = c.GadgetName;
    state.Link = link;
    // Set apart from the snapshot, so that a row can pair a leftover name with a link that is
    // down.
    state.LinkReady = c.LinkReady;
    state.ClientSocket = c.ClientSocket;
    state.ListenPort = c.ListenPort;
    EXPECT_EQ(ComposeStatusTitle(state), c.Expected);
  }
}

TEST(ComposeStatusTitle, NeverHoldsTheLinkLockWhileWaitingForTheClientLock) {
  using namespace std::chrono_literals;
  BridgeState state;
  std::unique_lock client(state.ClientLock);
  // The async policy matters: a deferred call would run inside get(), after the unlock, and never
  // meet the held lock.
  auto title = std::async(std::launch::async, [&] { return ComposeStatusTitle(state); });
  std::this_thread::sleep_for(100ms);  // time for the composer to reach the client lock
  bool linkFree = false;
  // Tries for about a second, since try_lock may fail spuriously or while the composer briefly
  // reads the link.
  for (int i = 0; i < 100 && !linkFree; ++i) {
    std::unique_lock link(state.GattLinkLock, std::try_to_lock);
    linkFree = link.owns_lock();
    if (!linkFree) std::this_thread::sleep_for(10ms);
  }
  // Has to come before get(), which would otherwise wait for a composer that itself waits for this
  // lock.
  client.unlock();
  EXPECT_TRUE(linkFree) << "the link lock stays held while the client lock is awaited";
  EXPECT_EQ(title.get(), "Quorvane BLE Bridge v1.6 | BLE: Scanning... | TCP: Waiting (Port 2000)");
}

TEST(UpdateStatusTitle, SetsTheComposedTitleUntilTheStopHasBegun) {
  BridgeState state;
  auto link = std::make_shared<LinkSnapshot>();
  link->ConnectedGadgetName = "Gadget1";
  PublishLink(state, link);
  testing::FakeConsole console;
  std::stop_source stop;
  UpdateStatusTitle(state, console, stop.get_token());
  EXPECT_EQ(console.Titles(),
            std::vector<std::string>{"Quorvane BLE Bridge v1.6 | BLE: Connected (Gadget1) | TCP: "
                                     "Waiting (Port 2000)"});

  // The stop restores the terminal's own title next; nothing is shown on the way.
  stop.request_stop();
  WithdrawLink(state);
  UpdateStatusTitle(state, console, stop.get_token());
  EXPECT_EQ(console.Titles().size(), 1u);
}

}  // namespace
}  // namespace quorvane
