#pragma once

// Windows only: a small fake of the Windows Runtime for unit tests. FakeRuntime owns every fake
// object it makes until it is destroyed, so a reference given up twice is counted as a fault
// instead of touching freed memory, and the live references left at the end of a test show a
// leak. It also owns the thread that completes fake asynchronous operations, as the runtime's
// own threads would, and the fake activation factories.

#include <activation.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ble/winrt/runtime/activation.h"
#include "ble/winrt/runtime/com_ptr.h"

// COM objects are released, never deleted through an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeRuntime;

// The reference count of one fake object, kept by its runtime.
class FakeObject {
 public:
  FakeObject() = default;
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;
  virtual ~FakeObject() = default;

  long References() const { return references_.load(); }

 protected:
  ULONG Acquire();
  ULONG Drop();
  // Runs when the last reference goes: the object gives up the references it holds.
  virtual void OnFinalRelease() {}

 private:
  friend class FakeRuntime;
  std::atomic<long> references_{1};
  FakeRuntime* runtime_ = nullptr;
};

// IInspectable's own methods, for the interfaces that have them.
template <typename Interface, bool = std::is_base_of_v<IInspectable, Interface>>
class InspectableImpl : public Interface {};
template <typename Interface>
class InspectableImpl<Interface, true> : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }
};

// A fake COM object with the interfaces Primary and Extra..., counted by its runtime.
template <typename Primary, typename... Extra>
class FakeCom : public FakeObject,
                public InspectableImpl<Primary>,
                public InspectableImpl<Extra>... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, InterfaceIdOf<Primary>()) ||
        (std::is_base_of_v<IInspectable, Primary> && IsEqualGUID(iid, __uuidof(IInspectable)))) {
      *object = static_cast<Primary*>(static_cast<InspectableImpl<Primary>*>(this));
    } else {
      static_cast<void>((Offer<Extra>(iid, object) || ...));
    }
    if (*object == nullptr) return E_NOINTERFACE;
    Acquire();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Acquire(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

 private:
  template <typename Interface>
  bool Offer(REFIID iid, void** object) {
    if (!IsEqualGUID(iid, InterfaceIdOf<Interface>())) return false;
    *object = static_cast<Interface*>(static_cast<InspectableImpl<Interface>*>(this));
    return true;
  }
};

// A plain IInspectable object, e.g. the result of an operation.
class FakeInspectable final : public FakeCom<IInspectable> {};

// A fake factory whose ActivateInstance makes a FakeInspectable.
class FakeActivationFactory final : public FakeCom<IActivationFactory> {
 public:
  explicit FakeActivationFactory(FakeRuntime& runtime) : runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override;
  int Activations() const { return activations_.load(); }

 private:
  FakeRuntime& runtime_;
  std::atomic<int> activations_{0};
};

class FakeRuntime {
 public:
  FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;
  ~FakeRuntime();

  // A new fake object holding one reference, which the pointer returned takes over.
  template <typename T, typename... Arguments>
  ComPtr<T> Make(Arguments&&... arguments) {
    auto object = std::make_unique<T>(std::forward<Arguments>(arguments)...);
    T* raw = object.get();
    Adopt(std::move(object));
    return ComPtr<T>::Adopt(raw);
  }

  // Runs the work on the runtime's completion thread, in order.
  void Post(std::function<void()> work);
  // Waits until everything posted so far has run.
  void Drain();
  std::thread::id CompletionThread() const { return worker_id_; }

  // References still held to fake objects, and references given up that were not held.
  long LiveReferences() const;
  int ReleaseFaults() const { return release_faults_.load(); }
  int TakeReleaseFaults() { return release_faults_.exchange(0); }

  // The activation source the code under test is given: the registered classes' factories,
  // REGDB_E_CLASSNOTREG for the others.
  ActivationFactorySource ActivationSource();
  void RegisterClass(const std::string& className, ComPtr<IInspectable> factory);
  std::vector<std::string> RequestedClasses() const;
  // Gives up the registered factories (the fixture does, before it counts references).
  void ClearClasses();

 private:
  friend class FakeObject;
  void Adopt(std::unique_ptr<FakeObject> object);
  void Work();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FakeObject>> objects_;
  std::map<std::string, ComPtr<IInspectable>> classes_;
  std::vector<std::string> requested_;
  std::atomic<int> release_faults_{0};

  std::condition_variable work_changed_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
  std::thread::id worker_id_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
