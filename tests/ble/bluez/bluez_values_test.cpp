// The pure parts of the BlueZ backend: error codes and texts, passkeys, addresses, the count of
// lost links in the mirror of BlueZ's objects.
#include <gtest/gtest.h>
#include <sdbus-c++/Error.h>

#include <set>

#include "ble/bluez/dbus_error.h"
#include "ble/bluez/object_mirror.h"
#include "ble/bluez/pairing_agent.h"

namespace quorvane::ble::bluez {
namespace {

TEST(DBusErrorCode, IsStableAndDistinctPerName) {
  const char* names[] = {"org.bluez.Error.Failed",
                         "org.bluez.Error.AuthenticationFailed",
                         "org.freedesktop.DBus.Error.NoReply",
                         "org.freedesktop.DBus.Error.Timeout",
                         "com.example.Error.Unheard",
                         "com.example.Error.Unheard2"};
  // A set keeps one copy of equal codes, so its size matches the six names only when no two names
  // share a code.
  std::set<int32_t> codes;
  for (const char* name : names) {
    int32_t code = CodeForDBusError(name);
    EXPECT_EQ(code, CodeForDBusError(name)) << name;
    EXPECT_NE(code, 0) << name;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), std::size(names));
  // Published codes must not move: the first table entry is 0xA0DB0001.
  EXPECT_EQ(static_cast<uint32_t>(CodeForDBusError("org.bluez.Error.Failed")), 0xA0DB0001u);
}

TEST(DBusErrorText, SaysWhatTheOtherSideSaid) {
  PlatformError error =
      ToPlatformError(sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local"));
  EXPECT_EQ(ErrorText(error), "le-connection-abort-by-local (org.bluez.Error.Failed)");
  // With an empty message the name stands alone, without the parentheses.
  EXPECT_EQ(ErrorText(ToPlatformError(sdbus::Error("org.bluez.Error.NotReady", ""))),
            "org.bluez.Error.NotReady");
  EXPECT_TRUE(IsDBusTimeout("org.freedesktop.DBus.Error.NoReply"));
  EXPECT_TRUE(IsDBusTimeout("org.freedesktop.DBus.Error.Timeout"));
  // This name ends in "Timeout" too but is an ordinary error, so a match on the word alone would
  // fail here.
  EXPECT_FALSE(IsDBusTimeout("org.bluez.Error.AuthenticationTimeout"));
}

TEST(Passkey, IsOneToSixDecimalDigits) {
  // The value is decimal whatever its leading zeros: "000042" gives 42, not octal 34. "-12345" and
  // " 12345" are six characters long, so a length check alone would let them through, and the last
  // row holds full-width digits, which are not ASCII.
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {{"123456", 123456},       {"000042", 42},           {"0", 0},
               {"999999", 999999},       {"", std::nullopt},       {"1234567", std::nullopt},
               {"12a456", std::nullopt}, {"-12345", std::nullopt}, {" 12345", std::nullopt},
               {"１２３", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParsePasskey(c.text), c.value) << c.text;
}

TEST(BluetoothAddress, ParsesColonSeparatedHex) {
  // The first pair is the most significant byte, and upper and lower case may be mixed.
  EXPECT_EQ(ParseAddress("C0:FF:ee:00:00:01"), 0xC0FFEE000001u);
  EXPECT_EQ(ParseAddress("C0:FF:EE:00:00"), std::nullopt);
  EXPECT_EQ(ParseAddress("C0-FF-EE-00-00-01"), std::nullopt);
  EXPECT_EQ(ParseAddress("G0:FF:EE:00:00:01"), std::nullopt);
}

// A loss is a step from connected to not connected, whichever way it is learnt: a changed
// property, a removed object or a replaced tree. The device b stays connected throughout, so that
// the final Replace has a link to lose.
TEST(ObjectMirror, CountsEveryLinkLostButNoLinkMade) {
  const std::string a = "/org/bluez/hci0/dev_A", b = "/org/bluez/hci0/dev_B";
  auto connected = [](bool up) { return PropMap{{"Connected", up}}; };
  ObjectMirror mirror;
  (void)mirror.ApplyAdded(a, {{DeviceInterface, connected(false)}});
  (void)mirror.ApplyAdded(b, {{DeviceInterface, connected(true)}});
  // First seen as disconnected, a has lost nothing.
  EXPECT_EQ(mirror.LinkLosses(), 0u);

  (void)mirror.ApplyChanged(a, DeviceInterface, connected(true), {});
  (void)mirror.ApplyChanged(a, DeviceInterface, connected(true), {});  // no change
  EXPECT_EQ(mirror.LinkLosses(), 0u);
  (void)mirror.ApplyChanged(a, DeviceInterface, connected(false), {});
  EXPECT_EQ(mirror.LinkLosses(), 1u);
  (void)mirror.ApplyChanged(a, DeviceInterface, connected(true), {});
  (void)mirror.ApplyRemoved(a, {DeviceInterface});  // a connected device gone
  EXPECT_EQ(mirror.LinkLosses(), 2u);
  (void)mirror.Replace({});  // BlueZ left the bus while b was connected
  // The device a was counted and removed before, so the empty tree adds one loss for b alone: 2
  // becomes 3.
  EXPECT_EQ(mirror.LinkLosses(), 3u);
}

}  // namespace
}  // namespace quorvane::ble::bluez
