#pragma once

// Windows only: the COM plumbing of the project's own runtime objects (completion and event
// handlers). One interface plus IAgileObject, since the runtime may call them on any thread;
// counted from one reference, and deleted when the last one goes, which may be the runtime's
// after their maker has returned.

#include <objidl.h>

#include <atomic>

#include "ble/winrt/runtime/com_ptr.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // released, never deleted through a base

namespace quorvane::ble::winrt {

// Derived is the final class; it befriends this base, which deletes it.
template <typename Derived, typename Interface>
class AgileObject : public Interface, public IAgileObject {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, InterfaceIdOf<Interface>())) {
      *object = static_cast<Interface*>(this);
    } else if (IsEqualGUID(iid, __uuidof(IAgileObject))) {
      *object = static_cast<IAgileObject*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  AgileObject() = default;
  ~AgileObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace quorvane::ble::winrt

#pragma GCC diagnostic pop
