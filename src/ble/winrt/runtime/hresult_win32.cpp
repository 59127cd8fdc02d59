/*
 * Builds the details that go with a failed HRESULT and throws them as a PlatformError.
 * ThrowHresult takes the thread's restricted error information, uses it only when it names the
 * same code as the failure, and falls back on the system's message where that gives no
 * description. Texts arrive from the system in UTF-16 and leave as UTF-8.
 */
#include <string_view>

#include "ble/winrt/abi/error_info.h"
#include "ble/winrt/runtime/hresult.h"
#include "core/wide_text.h"

namespace quorvane::ble::winrt {

namespace {

// A BSTR received from a call, freed at the end of the scope.
class OwnedBstr {
 public:
  OwnedBstr() = default;
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  ~OwnedBstr() { SysFreeString(text_); }
  BSTR* Put() { return &text_; }
  std::string Utf8() const {
    if (text_ == nullptr) return {};
    // The length comes from the BSTR itself, not from a search for a terminator, so embedded nulls
    // do not cut the text short.
    return Utf8FromWide(std::wstring_view(text_, SysStringLen(text_)));
  }

 private:
  BSTR text_ = nullptr;
};

struct RestrictedDetails {
  HRESULT Code = S_OK;
  std::string Description;
  std::string RestrictedDescription;
};

// What the information says, when it can say it.
std::optional<RestrictedDetails> ReadRestrictedErrorInfo(abi::IRestrictedErrorInfo* info) {
  if (info == nullptr) return std::nullopt;
  OwnedBstr description, restricted, capability;
  RestrictedDetails details;
  // The capability text is not used, but the call hands it over, so it is received here to be
  // freed.
  if (FAILED(info->GetErrorDetails(description.Put(), &details.Code, restricted.Put(),
                                   capability.Put())))
    return std::nullopt;
  details.Description = description.Utf8();
  details.RestrictedDescription = restricted.Utf8();
  return details;
}

}  // namespace

std::string SystemMessageText(HRESULT code) {
  constexpr DWORD Flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  constexpr DWORD NeutralDefault = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function expects the address of a pointer in place of
  // a buffer, hence the cast; the block it allocates goes back through LocalFree.
  DWORD length = FormatMessageW(Flags, nullptr, static_cast<DWORD>(code), NeutralDefault,
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = Utf8FromWide(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

std::optional<ErrorDetails> DetailsForHresult(HRESULT code, abi::IRestrictedErrorInfo* info) {
  ErrorDetails details;
  details.Code = code;
  // Information about some other failure is ignored: if it holds E_ACCESSDENIED while code is
  // E_FAIL, both texts stay empty and the system's message is used instead.
  if (auto restricted = ReadRestrictedErrorInfo(info); restricted && restricted->Code == code) {
    details.Description = std::move(restricted->Description);
    details.RestrictedDescription = std::move(restricted->RestrictedDescription);
  }
  if (details.Description.empty()) details.Description = SystemMessageText(code);
  if (details.Description.empty() && details.RestrictedDescription.empty()) return std::nullopt;
  return details;
}

std::optional<ErrorDetails> DetailsForHresult(HRESULT code) {
  abi::IRestrictedErrorInfo* info = nullptr;
  // S_FALSE means that the thread has no information. It is a success code, so FAILED would miss
  // it.
  if (GetRestrictedErrorInfo(&info) != S_OK) info = nullptr;
  auto details = DetailsForHresult(code, info);
  if (info != nullptr) info->Release();
  return details;
}

void ThrowHresult(HRESULT code) {
  // Out of memory skips the lookup of details, which would itself allocate strings.
  if (code == E_OUTOFMEMORY) ThrowPlatformError(code);
  ThrowPlatformError(code, DetailsForHresult(code));
}

}  // namespace quorvane::ble::winrt
