/*
 * Turns D-Bus errors into the program's PlatformError, so that callers see one number and one
 * text. The error name alone fixes the number; ToPlatformError joins it with the wording from
 * DescribeDBusError. ThrowDBusError throws that result, except when the bus reports that it ran
 * out of memory. Nothing here keeps state, so the functions need no order of calls.
 */
#include "ble/bluez/dbus_error.h"

#include <sdbus-c++/Error.h>

#include <array>
#include <new>
#include <utility>

namespace quorvane::ble::bluez {

namespace {

// Codes of the D-Bus facility: 0xA0DB0001.. for the table below, 0xA0DB8000 | hash for the rest.
constexpr uint32_t TableFacility = 0xA0DB0000u;
// Marks a hashed code. Table positions must stay below this bit, or a listed name and a hashed one
// could get the same code.
constexpr uint32_t HashedRange = 0x8000u;

// Append only: a name's code is its position, so reordering would change published codes.
constexpr std::array<std::string_view, 43> KnownNames = {
    "org.bluez.Error.Failed",
    "org.bluez.Error.InvalidArguments",
    "org.bluez.Error.InProgress",
    "org.bluez.Error.AlreadyExists",
    "org.bluez.Error.DoesNotExist",
    "org.bluez.Error.NotSupported",
    "org.bluez.Error.NotPermitted",
    "org.bluez.Error.NotConnected",
    "org.bluez.Error.AlreadyConnected",
    "org.bluez.Error.NotReady",
    "org.bluez.Error.NotAvailable",
    "org.bluez.Error.NotAuthorized",
    "org.bluez.Error.AgentNotAvailable",
    "org.bluez.Error.NoSuchAdapter",
    "org.bluez.Error.AuthenticationCanceled",
    "org.bluez.Error.AuthenticationFailed",
    "org.bluez.Error.AuthenticationRejected",
    "org.bluez.Error.AuthenticationTimeout",
    "org.bluez.Error.ConnectionAttemptFailed",
    "org.bluez.Error.Busy",
    "org.bluez.Error.Blocked",
    "org.bluez.Error.Unsupported",
    "org.bluez.Error.Rejected",
    "org.bluez.Error.Canceled",
    "org.bluez.Error.InvalidOffset",
    "org.bluez.Error.InvalidValueLength",
    "org.freedesktop.DBus.Error.Failed",
    "org.freedesktop.DBus.Error.NoReply",
    "org.freedesktop.DBus.Error.Timeout",
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.UnknownMethod",
    "org.freedesktop.DBus.Error.UnknownInterface",
    "org.freedesktop.DBus.Error.UnknownProperty",
    "org.freedesktop.DBus.Error.PropertyReadOnly",
    "org.freedesktop.DBus.Error.InvalidArgs",
    "org.freedesktop.DBus.Error.AccessDenied",
    "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.NoMemory",
    "org.freedesktop.DBus.Error.LimitsExceeded",
    "org.freedesktop.DBus.Error.NotSupported",
    "org.freedesktop.DBus.Error.FileNotFound",
};

uint32_t Fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  // Reading the bytes as unsigned keeps those above 0x7F from being sign-extended into the upper
  // hash bits.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

int32_t CodeForDBusError(std::string_view name) {
  for (size_t i = 0; i < KnownNames.size(); ++i) {
    // Position 0 gives 0xA0DB0001 and the last entry, position 42, gives 0xA0DB002B.
    if (KnownNames[i] == name) return static_cast<int32_t>(TableFacility | (i + 1));
  }
  // Mixes bits 15 to 29 into the lower fifteen before the mask drops them. Codes thus lie between
  // 0xA0DB8000 and 0xA0DBFFFF. Two unlisted names can share one, and then only the name in the
  // description tells them apart.
  uint32_t folded = (Fnv1a(name) ^ (Fnv1a(name) >> 15)) & (HashedRange - 1);
  return static_cast<int32_t>(TableFacility | HashedRange | folded);
}

std::string DescribeDBusError(std::string_view name, std::string_view message) {
  if (message.empty()) return std::string(name);
  return std::string(message) + " (" + std::string(name) + ")";
}

PlatformError ToPlatformError(const sdbus::Error& error) {
  int32_t code = CodeForDBusError(error.getName());
  return PlatformError(
      code, ErrorDetails{code, DescribeDBusError(error.getName(), error.getMessage()), ""});
}

void ThrowDBusError(const sdbus::Error& error) {
  // Lack of memory leaves as the standard exception, so a handler for PlatformError does not see
  // it.
  if (error.getName() == "org.freedesktop.DBus.Error.NoMemory") throw std::bad_alloc();
  throw ToPlatformError(error);
}

void ThrowBackendError(int32_t code, const std::string& description) {
  ThrowPlatformError(code, ErrorDetails{code, description, ""});
}

bool IsDBusTimeout(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.Timeout" ||
         name == "org.freedesktop.DBus.Error.NoReply";
}

}  // namespace quorvane::ble::bluez
