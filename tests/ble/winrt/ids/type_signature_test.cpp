/*
 * Follows the way to a generic interface's identifier step by step: reading and printing GUIDs,
 * hashing a namespace and a name into a GUID, writing type signatures as text, and hashing such a
 * signature into an IID. When several of these tests fail together, start with the earliest,
 * because the later ones use ParseGuid for their expected values.
 */
#include "ble/winrt/ids/type_signature.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ble/winrt/ids/guid.h"

namespace quorvane::ble::winrt {
namespace {

TEST(Guid, ParsesAndPrintsTheRegistryForm) {
  constexpr Guid guid = ParseGuid("9FC2B0BB-E446-44E2-AA61-9CAB8F636AF2");
  static_assert(guid.Data1 == 0x9fc2b0bb && guid.Data2 == 0xe446 && guid.Data3 == 0x44e2);
  static_assert(guid.Data4[0] == 0xaa && guid.Data4[7] == 0xf2);
  // The input was in capitals and the output is lower case, so the text form does not keep the
  // case it was parsed from.
  EXPECT_EQ(ToString(guid), "9fc2b0bb-e446-44e2-aa61-9cab8f636af2");
  EXPECT_EQ(FromBytes(ToBytes(guid)), guid);
}

TEST(Guid, RejectsMalformedText) {
  // In order: nothing at all, braces around a valid GUID, a hyphen one place too late with the
  // length still 36, the non-hex digit g, and one digit too few.
  for (const char* text :
       {"", "{9fc2b0bb-e446-44e2-aa61-9cab8f636af2}", "9fc2b0bbe-446-44e2-aa61-9cab8f636af2",
        "9fc2b0bb-e446-44e2-aa61-9cab8f636ag2", "9fc2b0bb-e446-44e2-aa61-9cab8f636af"}) {
    EXPECT_THROW(ParseGuid(text), std::invalid_argument) << text;
  }
}

// RFC 4122's own example of a name-based GUID: the DNS namespace and "www.example.com".
TEST(NameBasedGuid, MatchesTheRfcExample) {
  // The third group, 568b, starts with 5, the version for SHA-1 names, and the fourth, 95e1,
  // starts with the bits 10 of the RFC's variant.
  EXPECT_EQ(NameBasedGuid(ParseGuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "www.example.com"),
            ParseGuid("2ed6657d-e927-568b-95e1-2665a8aea6a2"));
}

// The forms the WinRT type system documents, with its own examples.
TEST(TypeSignature, WritesTheDocumentedForms) {
  using namespace signature;
  EXPECT_EQ(Interface(ParseGuid("5a648006-843a-4da9-865b-9d26e5dfad7b")),
            "{5a648006-843a-4da9-865b-9d26e5dfad7b}");
  EXPECT_EQ(Delegate(ParseGuid("a4ed5c81-76c9-40bd-8be6-b1d90fb20ae7")),
            "delegate({a4ed5c81-76c9-40bd-8be6-b1d90fb20ae7})");
  EXPECT_EQ(
      RuntimeClass("Windows.Foundation.Uri", ParseGuid("9e365e57-48b2-4160-956f-c7385120bbfc")),
      "rc(Windows.Foundation.Uri;{9e365e57-48b2-4160-956f-c7385120bbfc})");
  EXPECT_EQ(Enum("Windows.Foundation.AsyncStatus"), "enum(Windows.Foundation.AsyncStatus;i4)");
  // The underlying type defaults to i4, as the line above shows; a flags enum is unsigned and has
  // to pass UInt32 to get u4.
  EXPECT_EQ(Enum("Windows.ApplicationModel.Appointments.AppointmentDaysOfWeek", UInt32),
            "enum(Windows.ApplicationModel.Appointments.AppointmentDaysOfWeek;u4)");
  EXPECT_EQ(Struct("Windows.Foundation.Rect", {"f4", "f4", "f4", "f4"}),
            "struct(Windows.Foundation.Rect;f4;f4;f4;f4)");
  EXPECT_EQ(Pinterface(ParseGuid("913337e9-11a1-4345-a3a2-4e7f956e222d"), {std::string(Int32)}),
            "pinterface({913337e9-11a1-4345-a3a2-4e7f956e222d};i4)");
}

// The value the Windows SDK headers carry for IAsyncOperation<BluetoothLEDevice>, computed at
// compile time from the signature as written out by hand.
TEST(ParameterizedIid, ComputesAKnownInstanceAtCompileTime) {
  // The adjacent literals join into one signature without a space between them; a stray character
  // would change the hash and so the whole IID.
  constexpr Guid iid = ParameterizedIid(
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth."
      "BluetoothLEDevice;{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}))");
  static_assert(iid == ParseGuid("375f9d67-74a2-5f91-a11d-169093718d41"));
  EXPECT_EQ(iid, ParseGuid("375f9d67-74a2-5f91-a11d-169093718d41"));
}

}  // namespace
}  // namespace quorvane::ble::winrt
