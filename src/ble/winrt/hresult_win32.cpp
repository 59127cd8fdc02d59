#include "ble/winrt/hresult.h"
// <oleauto.h> (BSTR) needs <windows.h> first, which hresult.h includes.
#include <oleauto.h>

#include <string_view>

#include "core/wide_text.h"

// Exported by the Windows Runtime's error library (runtimeobject); gives the calling thread's
// IRestrictedErrorInfo, or S_FALSE when there is none.
extern "C" HRESULT WINAPI GetRestrictedErrorInfo(IUnknown** info);

namespace quorvane::ble::winrt {

namespace {

// COM: the extended error information a Windows Runtime call leaves on its thread. Declared
// here since mingw-w64 ships no header for it; methods in vtable order. Released, never deleted:
// no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct IRestrictedErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error,
                                                    BSTR* restrictedDescription,
                                                    BSTR* capabilitySid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};
#pragma GCC diagnostic pop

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

// Takes the calling thread's restricted error information, if there is any.
std::optional<RestrictedDetails> TakeRestrictedErrorInfo() {
  IUnknown* object = nullptr;
  if (GetRestrictedErrorInfo(&object) != S_OK || object == nullptr) return std::nullopt;
  auto* info = static_cast<IRestrictedErrorInfo*>(object);
  OwnedBstr description, restricted, capability;
  RestrictedDetails details;
  HRESULT hr =
      info->GetErrorDetails(description.Put(), &details.Code, restricted.Put(), capability.Put());
  info->Release();
  if (FAILED(hr)) return std::nullopt;
  details.Description = description.Utf8();
  details.RestrictedDescription = restricted.Utf8();
  return details;
}

}  // namespace

std::string SystemMessageText(HRESULT code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  constexpr DWORD kNeutralDefault = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(kFlags, nullptr, static_cast<DWORD>(code), kNeutralDefault,
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = Utf8FromWide(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

std::optional<ErrorDetails> DetailsForHresult(HRESULT code) {
  ErrorDetails details;
  details.Code = code;
  if (auto restricted = TakeRestrictedErrorInfo(); restricted && restricted->Code == code) {
    details.Description = std::move(restricted->Description);
    details.RestrictedDescription = std::move(restricted->RestrictedDescription);
  }
  if (details.Description.empty()) details.Description = SystemMessageText(code);
  if (details.Description.empty() && details.RestrictedDescription.empty()) return std::nullopt;
  return details;
}

void ThrowHresult(HRESULT code) {
  if (code == E_OUTOFMEMORY) ThrowPlatformError(code);
  ThrowPlatformError(code, DetailsForHresult(code));
}

}  // namespace quorvane::ble::winrt
