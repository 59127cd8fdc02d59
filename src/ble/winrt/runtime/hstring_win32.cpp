/*
 * Converts between UTF-8 and the runtime's UTF-16 strings, and deletes the string an HString owns.
 */
#include "ble/winrt/runtime/hresult.h"
#include "ble/winrt/runtime/hstring.h"
#include "core/wide_text.h"

namespace quorvane::ble::winrt {

HString::HString(std::string_view utf8) {
  const std::wstring wide = WideFromUtf8(utf8);
  Check(WindowsCreateString(wide.data(), static_cast<UINT32>(wide.size()), &string_));
}

void HString::Reset() {
  // The member is cleared before the delete, so a second Reset, or the destructor after one, finds
  // null and does nothing.
  if (HSTRING string = std::exchange(string_, nullptr)) WindowsDeleteString(string);
}

std::string HString::ToUtf8(HSTRING string) {
  UINT32 length = 0;
  const wchar_t* text = WindowsGetStringRawBuffer(string, &length);
  if (text == nullptr || length == 0) return {};
  return Utf8FromWide(std::wstring_view(text, length));
}

}  // namespace quorvane::ble::winrt
