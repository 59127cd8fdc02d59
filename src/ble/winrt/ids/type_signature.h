#pragma once

// WinRT type signatures and the identifiers derived from them. A parameterized interface
// instance (IAsyncOperation<BluetoothLEDevice>, TypedEventHandler<A, B>, ...) has no IID of its
// own in metadata: it is the name-based (version 5) GUID of its type signature under the WinRT
// parameterized-interface namespace 11f47ad5-7b73-42c0-abae-878b1e16adee. Everything here is
// constexpr, so the ABI declarations compute those IIDs at compile time.

#include <initializer_list>
#include <string>
#include <string_view>

#include "ble/winrt/ids/guid.h"
#include "ble/winrt/ids/sha1.h"

namespace quorvane::ble::winrt {

// Signatures of the fundamental types.
namespace signature {
inline constexpr std::string_view Boolean = "b1";
inline constexpr std::string_view UInt8 = "u1";
inline constexpr std::string_view Int16 = "i2";
inline constexpr std::string_view UInt16 = "u2";
inline constexpr std::string_view Int32 = "i4";
inline constexpr std::string_view UInt32 = "u4";
inline constexpr std::string_view Int64 = "i8";
inline constexpr std::string_view UInt64 = "u8";
inline constexpr std::string_view Single = "f4";
inline constexpr std::string_view Double = "f8";
inline constexpr std::string_view Char16 = "c2";
inline constexpr std::string_view String = "string";
inline constexpr std::string_view GuidType = "g16";  // (Guid names the type)
inline constexpr std::string_view Inspectable = "cinterface(IInspectable)";

// The parts one after another. (Built by appending: GCC 12 at -O3 reports a false overlap in
// `"text" + std::string&&`.)
constexpr std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// A non-parameterized interface: its IID in braces.
constexpr std::string Interface(const Guid& iid) {
  return Joined({"{", ToString(iid), "}"});
}

// A non-parameterized delegate.
constexpr std::string Delegate(const Guid& iid) {
  return Joined({"delegate(", Interface(iid), ")"});
}

// A runtime class: its full name and the signature of its default interface.
constexpr std::string RuntimeClass(std::string_view fullName, const Guid& defaultInterface) {
  return Joined({"rc(", fullName, ";", Interface(defaultInterface), ")"});
}

// An enumeration: its full name and its underlying type (i4, or u4 for flags).
constexpr std::string Enum(std::string_view fullName, std::string_view underlying = Int32) {
  return Joined({"enum(", fullName, ";", underlying, ")"});
}

// A structure: its full name and the signatures of its fields in order.
constexpr std::string Struct(std::string_view fullName, std::initializer_list<std::string> fields) {
  std::string text = Joined({"struct(", fullName});
  for (const auto& field : fields) {
    text += ';';
    text += field;
  }
  text += ')';
  return text;
}

// An instance of a parameterized interface or delegate: the generic type's own GUID (its
// "piid") and the signatures of the type arguments in order.
constexpr std::string Pinterface(const Guid& piid, std::initializer_list<std::string> arguments) {
  std::string text = Joined({"pinterface(", Interface(piid)});
  for (const auto& argument : arguments) {
    text += ';';
    text += argument;
  }
  text += ')';
  return text;
}
}  // namespace signature

// RFC 4122 version 5: SHA-1 over the namespace's 16 bytes and the name's bytes, the first 16
// bytes of the digest with the version (5) and the variant (10xx) set.
constexpr Guid NameBasedGuid(const Guid& nameSpace, std::string_view name) {
  Sha1 sha;
  sha.Update(ToBytes(nameSpace));
  sha.Update(name);
  const auto digest = sha.Finish();
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x50);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return FromBytes(bytes);
}

inline constexpr Guid ParameterizedInterfaceNamespace =
    ParseGuid("11f47ad5-7b73-42c0-abae-878b1e16adee");

// The IID of a parameterized interface instance, from its type signature (UTF-8).
constexpr Guid ParameterizedIid(std::string_view typeSignature) {
  return NameBasedGuid(ParameterizedInterfaceNamespace, typeSignature);
}

}  // namespace quorvane::ble::winrt
