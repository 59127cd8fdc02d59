#pragma once

// COM: the extended error information (IRestrictedErrorInfo) that a failing Windows Runtime
// call leaves on its thread, and the functions of the runtime's error library that give and set
// it. mingw-w64 ships no header for them. Windows-only.

#include <windows.h>
// BSTR; after <windows.h>, which it needs.
#include <oleauto.h>

#include "ble/winrt/ids/guid.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // released, never deleted

namespace quorvane::ble::winrt::abi {

struct IRestrictedErrorInfo : IUnknown {
  static constexpr Guid Iid = ParseGuid("82ba7092-4c88-427d-a7bc-16dd93feb67e");
  virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error,
                                                    BSTR* restrictedDescription,
                                                    BSTR* capabilitySid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop

// Exported by the runtime's error library (runtimeobject). GetRestrictedErrorInfo hands over the
// calling thread's information (S_FALSE and null when there is none) and clears it.
extern "C" HRESULT WINAPI
GetRestrictedErrorInfo(quorvane::ble::winrt::abi::IRestrictedErrorInfo** info);
extern "C" HRESULT WINAPI
SetRestrictedErrorInfo(quorvane::ble::winrt::abi::IRestrictedErrorInfo* info);
