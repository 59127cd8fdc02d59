/*
 * Turns platform result codes into exceptions and readable text. The PlatformError constructor
 * composes its message once, from the code in hex and whatever ErrorText finds. ErrorText chooses
 * between the details carried by the error and SystemMessageForCode, which knows the named codes
 * and unpacks those made by FromErrno.
 */
#include "ble/platform_error.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace quorvane::ble {

namespace {

// Upper half of a code that wraps an errno; the lower 16 bits hold the value, so errno 13 becomes
// 0xA0EE000D.
constexpr uint32_t ErrnoFacility = 0xA0EE0000u;

std::string HexCode(int32_t code) {
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

void TrimTrailingSpace(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\v' || text.back() == '\f' || text.back() == '\r'))
    text.pop_back();
}

}  // namespace

PlatformError::PlatformError(int32_t code, std::optional<ErrorDetails> details)
    : code_(code), details_(std::move(details)) {
  // ErrorText reads code_ and details_ through *this, so both must be set before this runs.
  what_ = "platform error " + HexCode(code_);
  std::string text = ErrorText(*this);
  if (!text.empty()) what_ += ": " + text;
}

int32_t ErrorCodes::FromErrno(int err) {
  // The mask keeps a negative or large err from altering the facility bits.
  return static_cast<int32_t>(ErrnoFacility | (static_cast<uint32_t>(err) & 0xFFFFu));
}

void ThrowPlatformError(int32_t code, std::optional<ErrorDetails> details) {
  if (code == ErrorCodes::OutOfMemory) throw std::bad_alloc();
  throw PlatformError(code, std::move(details));
}

std::string SystemMessageForCode(int32_t code) {
  switch (code) {
    case ErrorCodes::Fail:
      return "Unspecified error";
    case ErrorCodes::AccessDenied:
      return "Access is denied.";
    case ErrorCodes::OutOfMemory:
      return "Not enough memory resources are available.";
    case ErrorCodes::InvalidArgument:
      return "The parameter is incorrect.";
    case ErrorCodes::Timeout:
      return "This operation returned because the timeout period expired.";
    case ErrorCodes::DeviceNotConnected:
      return "The device is not connected.";
    case ErrorCodes::NotFound:
      return "Element not found.";
    case ErrorCodes::Cancelled:
      return "The operation was canceled by the user.";
    case ErrorCodes::IllegalMethodCall:
      return "A method was called at an unexpected time.";
    case ErrorCodes::Closed:
      return "The object has been closed.";
    default:
      break;
  }
  // Compared as unsigned because these codes are negative as int32_t.
  if ((static_cast<uint32_t>(code) & 0xFFFF0000u) == ErrnoFacility) {
    // The C library's text for the errno value (thread-safe, unlike strerror).
    return std::generic_category().message(static_cast<int>(code & 0xFFFF));
  }
  return {};
}

std::string ErrorText(const PlatformError& error) {
  std::string text;
  const auto& details = error.Details();
  // Matching details win even when both descriptions are empty: the result is then empty, with no
  // fallback to the system message.
  if (details && details->Code == error.Code()) {
    text = details->RestrictedDescription.empty() ? details->Description
                                                  : details->RestrictedDescription;
  } else {
    text = SystemMessageForCode(error.Code());
  }
  TrimTrailingSpace(text);
  return text;
}

}  // namespace quorvane::ble
