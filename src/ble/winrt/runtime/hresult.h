#pragma once

// Windows only: the result codes (HRESULT) of COM and Windows Runtime calls as PlatformError.

#include <windows.h>

#include <optional>
#include <string>

#include "ble/platform_error.h"

namespace quorvane::ble::winrt {

// Codes of the Windows Runtime's own that older headers lack.
inline constexpr HRESULT IllegalMethodCall = static_cast<HRESULT>(0x8000000E);
inline constexpr HRESULT IllegalDelegateAssignment = static_cast<HRESULT>(0x80000018);

// The system's message for a result code (FormatMessageW, default language), or empty when it
// has none. Trailing line breaks are kept: ErrorText removes them.
std::string SystemMessageText(HRESULT code);

namespace abi {
struct IRestrictedErrorInfo;
}

// The details to carry with a failed code: the restricted error information (may be null) when
// it describes this code, with the system's message as the description where it has none;
// otherwise the system's message alone; none when there is no text at all.
std::optional<ErrorDetails> DetailsForHresult(HRESULT code, abi::IRestrictedErrorInfo* info);
// The same with the calling thread's restricted error information, which is taken (cleared)
// either way: call it on the thread that saw the failure.
std::optional<ErrorDetails> DetailsForHresult(HRESULT code);

// Raises the PlatformError for a failed code with its details (std::bad_alloc for
// E_OUTOFMEMORY).
[[noreturn]] void ThrowHresult(HRESULT code);

// Returns when the code is a success (S_FALSE included), raises it otherwise.
inline void Check(HRESULT code) {
  if (FAILED(code)) ThrowHresult(code);
}

}  // namespace quorvane::ble::winrt
