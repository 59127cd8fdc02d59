#pragma once

// Windows only: what the fakes of the Windows Runtime's classes (fake_<area>.h) share, on the fake
// runtime (fake_runtime.h): out parameters, classes made by a factory, and operations that
// complete on the runtime's completion thread, fail, or stay pending. Only the methods the
// backend calls do anything; the other slots answer E_NOTIMPL (QV_FAKE_UNUSED). A test
// configures a fake before the backend uses it.

#include <winstring.h>

#include <functional>
#include <string>
#include <utility>

#include "ble/winrt/runtime/fake_async_operation.h"
#include "ble/winrt/runtime/fake_runtime.h"
#include "ble/winrt/runtime/hstring.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A slot the backend never calls.
#define QV_FAKE_UNUSED(name, ...)                        \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
    return E_NOTIMPL;                                    \
  }

namespace quorvane::ble::winrt::fake {

// E_BOUNDS, which older headers lack.
inline constexpr HRESULT Bounds = static_cast<HRESULT>(0x8000000B);

// A new string for an out parameter.
inline HRESULT OutString(const std::string& text, HSTRING* out) {
  if (out == nullptr) return E_POINTER;
  HString owned(text);
  return WindowsDuplicateString(owned.Get(), out);
}

// A counted reference for an out parameter (null stays null).
template <typename Interface, typename T>
HRESULT OutObject(const ComPtr<T>& object, Interface** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  if (*out != nullptr) (*out)->AddRef();
  return S_OK;
}

// The object as the IInspectable of its interface Primary, for registration as a class.
template <typename Primary, typename T>
ComPtr<IInspectable> AsInspectable(const ComPtr<T>& object) {
  return ComPtr<IInspectable>(static_cast<IInspectable*>(static_cast<Primary*>(object.Get())));
}

// What an operation of a fake does: complete, fail with a code, or stay pending until the test
// (or a cancel) ends it.
struct Outcome {
  HRESULT Failure = S_OK;
  bool Pending = false;
};

// Starts an operation whose end `finish` decides on the completion thread.
template <typename T, typename Finish>
HRESULT StartOperation(FakeRuntime& runtime, abi::IAsyncOperation<T>** out, const Outcome& outcome,
                       Finish finish, ComPtr<FakeAsyncOperation<T>>* pending = nullptr) {
  if (out == nullptr) return E_POINTER;
  auto operation = runtime.Make<FakeAsyncOperation<T>>();
  if (outcome.Pending) {
    if (pending != nullptr) *pending = operation;
  } else if (FAILED(outcome.Failure)) {
    runtime.Post([operation, code = outcome.Failure] { operation->Fail(code); });
  } else {
    runtime.Post([operation, finish = std::move(finish)] { finish(*operation.Get()); });
  }
  *out = operation.Detach();
  return S_OK;
}

// A class whose default constructor makes the object `make` gives.
class FakeClassFactory final : public FakeCom<IActivationFactory> {
 public:
  explicit FakeClassFactory(std::function<ComPtr<IInspectable>()> make) : make_(std::move(make)) {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (instance == nullptr) return E_POINTER;
    *instance = make_().Detach();
    return *instance != nullptr ? S_OK : E_FAIL;
  }

 private:
  std::function<ComPtr<IInspectable>()> make_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
