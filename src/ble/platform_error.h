#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace quorvane::ble {

// The platform's own account of an error, when it gave one.
struct ErrorDetails {
  int32_t Code = 0;
  std::string Description;
  std::string RestrictedDescription;  // the more specific text, preferred when present
};

// The one error type that crosses the platform seam: a failing platform operation, or an
// awaited operation that completed failed or cancelled.
class PlatformError : public std::exception {
 public:
  explicit PlatformError(int32_t code, std::optional<ErrorDetails> details = std::nullopt);

  int32_t Code() const { return code_; }
  const std::optional<ErrorDetails>& Details() const { return details_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int32_t code_;
  std::optional<ErrorDetails> details_;
  std::string what_;
};

// Result codes the backends raise (HRESULT-style, so the texts read the same everywhere).
namespace ErrorCodes {
inline constexpr int32_t Fail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t AccessDenied = static_cast<int32_t>(0x80070005);
inline constexpr int32_t OutOfMemory = static_cast<int32_t>(0x8007000E);
inline constexpr int32_t InvalidArgument = static_cast<int32_t>(0x80070057);
inline constexpr int32_t Timeout = static_cast<int32_t>(0x800705B4);
inline constexpr int32_t DeviceNotConnected = static_cast<int32_t>(0x8007048F);
inline constexpr int32_t NotFound = static_cast<int32_t>(0x80070490);
inline constexpr int32_t Cancelled = static_cast<int32_t>(0x800704C7);
inline constexpr int32_t IllegalMethodCall = static_cast<int32_t>(0x8000000E);
inline constexpr int32_t Closed = static_cast<int32_t>(0x80000013);
// An errno value from the C library, in a facility of its own.
int32_t FromErrno(int err);
}  // namespace ErrorCodes

// Raises the error for a failed platform call. Out of memory is raised as std::bad_alloc, the
// ordinary out-of-memory failure, never as a PlatformError.
[[noreturn]] void ThrowPlatformError(int32_t code, std::optional<ErrorDetails> details = {});

// The system's message for a result code, or empty when it has none.
std::string SystemMessageForCode(int32_t code);

// The text shown after "[!] BLE Error: " and "[!] BLE Write failed: ": the platform's details
// when their code matches (restricted description first), else the system's message for the
// code; trailing white space removed; empty when there is no text.
std::string ErrorText(const PlatformError& error);

}  // namespace quorvane::ble
