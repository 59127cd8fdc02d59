#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ble/winrt/runtime/hstring.h"

namespace quorvane::ble::winrt {
namespace {

TEST(HStringTest, Utf8RoundTrips) {
  const std::string texts[] = {
      "Windows.Devices.Bluetooth.BluetoothLEDevice",
      "Gadget \xC3\xA9\xE2\x82\xAC \xF0\x9F\x94\xAD",  // two- to four-byte sequences
      std::string("a\0b", 3),                          // embedded NUL kept
  };
  for (const auto& text : texts) {
    EXPECT_EQ(HString(text).ToUtf8(), text);
  }
  HString telescope("\xF0\x9F\x94\xAD");
  UINT32 length = 0;
  WindowsGetStringRawBuffer(telescope.Get(), &length);
  EXPECT_EQ(length, 2u);  // one surrogate pair
}

TEST(HStringTest, EmptyAndInvalidText) {
  HString empty("");
  EXPECT_EQ(empty.Get(), nullptr);  // the runtime's empty string is the null HSTRING
  EXPECT_EQ(empty.ToUtf8(), "");
  EXPECT_EQ(HString::ToUtf8(nullptr), "");
  EXPECT_EQ(HString("ok\xFF").ToUtf8(), "ok\xEF\xBF\xBD");  // invalid byte: U+FFFD
}

TEST(HStringTest, OwnershipMovesAndOutParametersReplace) {
  HString first("first");
  HSTRING raw = first.Get();
  HString second = std::move(first);
  EXPECT_EQ(first.Get(), nullptr);
  EXPECT_EQ(second.Get(), raw);
  // Put deletes the held string, then receives a new one.
  ASSERT_EQ(WindowsCreateString(L"out", 3, second.Put()), S_OK);
  EXPECT_EQ(second.ToUtf8(), "out");
  HSTRING duplicate = nullptr;
  ASSERT_EQ(WindowsDuplicateString(second.Get(), &duplicate), S_OK);
  HString adopted = HString::Adopt(duplicate);
  EXPECT_EQ(adopted.ToUtf8(), "out");
}

}  // namespace
}  // namespace quorvane::ble::winrt
