#pragma once

// Windows only: the result codes (HRESULT) of COM and Windows Runtime calls as PlatformError.

#include <windows.h>

#include <optional>
#include <string>

#include "ble/platform_error.h"

namespace quorvane::ble::winrt {

// Codes of the Windows Runtime's own that older headers lack.
inline constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000E);
inline constexpr HRESULT kIllegalDelegateAssignment = static_cast<HRESULT>(0x80000018);

// The system's message for a result code (FormatMessageW, default language), or empty when it
// has none. Trailing line breaks are kept: ErrorText removes them.
std::string SystemMessageText(HRESULT code);

// The details to carry with a failed code, taken on the thread that saw the failure: the
// thread's restricted error information when it describes this code (it is consumed either
// way), else the system's message as the description; none when neither has text.
std::optional<ErrorDetails> DetailsForHresult(HRESULT code);

// Raises the PlatformError for a failed code with its details (std::bad_alloc for
// E_OUTOFMEMORY).
[[noreturn]] void ThrowHresult(HRESULT code);

// Returns when the code is a success (S_FALSE included), raises it otherwise.
inline void Check(HRESULT code) {
  if (FAILED(code)) ThrowHresult(code);
}

}  // namespace quorvane::ble::winrt
