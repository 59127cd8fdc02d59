/*
 * Feeds gadget notifications to OnGadgetNotification and checks its effects: the bytes reach the
 * client, the client's activity time is renewed and, with VerboseDump on, one tagged line is
 * logged. The tests call the handler directly with the fixture's link context, except the last,
 * which sends through the simulated platform to check the order of many notifications. Clients are
 * connected or dropped before the notification, because the channel's state at that moment decides
 * the tag.
 */
#include "link/gadget_to_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "link/link_fixture.h"

namespace quorvane::ble::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using Stream = FakeConsole::Stream;

// A line that starts with the dump's time stamp, "[HH:MM:SS.mmm] ". (A matcher, not a regex:
// GoogleTest's regex on Windows has no character classes or counts.)
MATCHER(StartsWithTimeStamp, "starts with a [HH:MM:SS.mmm] time stamp") {
  // Each '0' in the shape accepts any digit and every other character must match exactly, so
  // "[12:34:56.789] " fits. Text after these 15 characters is not looked at.
  const std::string shape = "[00:00:00.000] ";
  // Without this, a shorter line would be indexed past its end.
  if (arg.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = arg[i] >= '0' && arg[i] <= '9';
    if (shape[i] == '0' ? !digit : arg[i] != shape[i]) return false;
  }
  return true;
}

// Holds 0x00, 0x0D and 0xFF on purpose, values that handling the data as text could cut off or
// change.
const std::vector<uint8_t> Twenty = {0x3A, 0x0D, 0x7E, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50,
                                     0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};

TEST(OnGadgetNotification, PassesTheBytesUnchangedAndRenewsClientActivity) {
  LinkFixture f;
  f.ConnectClient();
  // Moves time on, so that an activity stamp from before the notification cannot pass the check
  // below.
  f.Clock.Advance(std::chrono::milliseconds(12345));

  OnGadgetNotification(f.Link, Twenty);

  EXPECT_EQ(f.ClientReceived(), Twenty);
  EXPECT_EQ(f.State.LastClientActivity.load(), f.Clock.TickMs());
  EXPECT_THAT(f.Console.Writes(), IsEmpty());  // verbose dump off
}

// The tag reads "BLE -> TCP" even with no client, so it does not prove delivery. The dump puts a
// space after each byte, the last one included.
TEST(OnGadgetNotification, LogsTrafficWhenVerboseWhetherOrNotAClientIsConnected) {
  for (bool withClient : {true, false}) {
    SCOPED_TRACE(withClient ? "client connected" : "no client");
    LinkFixture f;
    if (withClient) f.ConnectClient();
    f.State.VerboseDump = true;

    OnGadgetNotification(f.Link, Twenty);

    EXPECT_THAT(
        f.Lines(Stream::Out),
        ElementsAre(AllOf(StartsWithTimeStamp(),
                          EndsWith("] [BLE -> TCP] (20 bytes): 3A 0D 7E 00 FF 10 20 30 40 50 "
                                   "60 70 80 90 A0 B0 C0 D0 E0 F0 \n"))));
    if (withClient) {
      EXPECT_EQ(f.ClientReceived(), Twenty);
    }
  }
}

// Between two clients the gadget's bytes may be answers to the one that left: the dump tags them
// as discarded until the gadget's quiet moment has passed or the next client is served.
TEST(OnGadgetNotification, TagsTheBytesDiscardedAfterAClientLeft) {
  struct TagCase {
    const char* Name;
    // Runs between the drop and the notification. Drop starts the discarding; the first case
    // leaves it on, the second ends it by hand and the third by connecting a client.
    void (*Step)(LinkFixture&);
    std::string Tag;
  };
  const TagCase cases[] = {
      {"the client has left", [](LinkFixture&) {}, "[BLE -> DISCARDED]"},
      {"the gadget had its quiet moment", [](LinkFixture& f) { f.Client.EndDiscarding(); },
       "[BLE -> TCP]"},
      {"the next client is served", [](LinkFixture& f) { f.ConnectClient(); }, "[BLE -> TCP]"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.Name);
    LinkFixture f;
    f.ConnectClient();
    f.Client.Drop();
    c.Step(f);
    f.State.VerboseDump = true;

    OnGadgetNotification(f.Link, std::span(Twenty).first(3));

    EXPECT_THAT(f.Lines(Stream::Out),
                ElementsAre(AllOf(StartsWithTimeStamp(),
                                  EndsWith("] " + c.Tag + " (3 bytes): 3A 0D 7E \n"))));
  }
}

TEST(OnGadgetNotification, EmptyNotificationRenewsActivityAndSendsAndLogsNothing) {
  LinkFixture f;
  f.ConnectClient();
  f.State.VerboseDump = true;
  f.Clock.Advance(std::chrono::seconds(7));

  // Activity must be renewed even though there is nothing to send: returning early on empty data
  // would lose that, while a dump line for 0 bytes would be noise.
  OnGadgetNotification(f.Link, {});

  EXPECT_EQ(f.State.LastClientActivity.load(), f.Clock.TickMs());
  EXPECT_THAT(f.ClientReceived(), IsEmpty());
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

TEST(OnGadgetNotification, GadgetNotificationsReachTheClientInOrderThroughThePlatform) {
  LinkFixture f;
  f.ConnectClient();
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  std::vector<uint8_t> expected;

  for (uint8_t i = 0; i < 50; ++i) {
    // Lengths run from 1 to 7 and start again, and each piece is filled with its own number: 0,
    // then 1 1, then 2 2 2. A lost, repeated or swapped piece therefore shows among the 197 bytes.
    std::vector<uint8_t> piece(i % 7 + 1, i);
    f.Sim->SimulateNotification("Quorvane-Sim", piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }

  EXPECT_EQ(f.ClientReceived(), expected);
}

}  // namespace
}  // namespace quorvane::ble::testing
