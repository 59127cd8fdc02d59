#pragma once

// Windows only: one counted reference to a COM object. Copying adds a reference, destroying or
// resetting gives it up; As<U>() asks the object for another of its interfaces.

#include <unknwn.h>

#include <cstddef>
#include <utility>

#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/hresult.h"

namespace quorvane::ble::winrt {

// The IID of an interface: the project's ABI declarations carry theirs (Iid), the system's
// COM interfaces (IUnknown, IInspectable, IActivationFactory, IAgileObject) have __uuidof.
template <typename Interface>
constexpr GUID InterfaceIdOf() {
  if constexpr (requires { Interface::Iid; })
    return abi::ToGuid(Interface::Iid);
  else
    return __uuidof(Interface);
}

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference of its own to the object.
  explicit ComPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  // Takes over a reference the caller owns (e.g. from an out parameter or a new object).
  static ComPtr Adopt(T* object) {
    ComPtr pointer;
    pointer.object_ = object;
    return pointer;
  }

  ComPtr(const ComPtr& other) : ComPtr(other.object_) {}
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Gives up the reference and makes the pointer empty.
  void Reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Hands the reference to the caller, who must release it.
  T* Detach() { return std::exchange(object_, nullptr); }
  // For an out parameter that receives a reference: empties the pointer first.
  T** Put() {
    Reset();
    return &object_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // The object's interface U, or empty when the object does not have it.
  template <typename U>
  ComPtr<U> TryAs() const {
    ComPtr<U> result;
    if (object_ == nullptr) return result;
    const GUID iid = InterfaceIdOf<U>();
    if (FAILED(object_->QueryInterface(iid, result.PutVoid()))) result.Reset();
    return result;
  }
  // The object's interface U; PlatformError when the object does not have it (or is empty).
  template <typename U>
  ComPtr<U> As() const {
    if (object_ == nullptr) ThrowHresult(E_POINTER);
    ComPtr<U> result;
    const GUID iid = InterfaceIdOf<U>();
    Check(object_->QueryInterface(iid, result.PutVoid()));
    if (!result) ThrowHresult(E_NOINTERFACE);
    return result;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace quorvane::ble::winrt
