#pragma once

// Windows only: registering a function on a Windows Runtime event. The handler is a COM object
// (TypedEventHandler<TSender, TArgs>, agile) that calls the function on the runtime's thread;
// the registration it gives removes it from the event and, before that, switches it off, so no
// delivery starts once the removal has returned, even one the runtime was about to make.

#include <eventtoken.h>
#include <objidl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "ble/platform.h"
#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/agile_object.h"
#include "ble/winrt/runtime/com_ptr.h"
#include "ble/winrt/runtime/hresult.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // released, never deleted

namespace quorvane::ble::winrt {

template <typename TSender, typename TArgs>
class EventHandler final
    : public AgileObject<EventHandler<TSender, TArgs>, abi::TypedEventHandler<TSender, TArgs>> {
 public:
  using Interface = abi::TypedEventHandler<TSender, TArgs>;
  using Function = std::function<void(abi::AbiType<TSender>, abi::AbiType<TArgs>)>;

  // A new handler with one reference, which the pointer returned holds.
  static ComPtr<EventHandler> Make(Function function) {
    return ComPtr<EventHandler>::Adopt(new EventHandler(std::move(function)));
  }

  // Calls the function unless switched off. Whatever it throws goes back to the event source as
  // the delivery's result code (the seam's rule): a PlatformError's code, E_OUTOFMEMORY for
  // std::bad_alloc, E_FAIL for anything else. No exception may cross into the system's code.
  HRESULT STDMETHODCALLTYPE Invoke(abi::AbiType<TSender> sender,
                                   abi::AbiType<TArgs> args) override {
    std::shared_ptr<const Function> function;
    {
      std::lock_guard lock(mutex_);
      if (!function_) return S_OK;
      function = function_;
    }
    try {
      (*function)(sender, args);
    } catch (const PlatformError& error) {
      return error.Code();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
    return S_OK;
  }

  // No delivery starts after this returns; one under way on another thread may still finish.
  // The function (and what it holds) is destroyed here or when that delivery ends.
  void SwitchOff() {
    std::shared_ptr<const Function> function;
    std::lock_guard lock(mutex_);
    function = std::exchange(function_, nullptr);
  }

 private:
  explicit EventHandler(Function function)
      : function_(std::make_shared<const Function>(std::move(function))) {}
  friend class AgileObject<EventHandler<TSender, TArgs>, abi::TypedEventHandler<TSender, TArgs>>;
  ~EventHandler() = default;

  std::mutex mutex_;
  std::shared_ptr<const Function> function_;
};

// Registers the function on an event of the source through its add and remove methods, e.g.
// Subscribe<Watcher, ReceivedArgs>(watcher, &IWatcher::add_Received, &IWatcher::remove_Received,
// function). PlatformError when the source refuses it. The registration keeps the source alive.
template <typename TSender, typename TArgs, typename Source>
EventRegistration Subscribe(const ComPtr<Source>& source,
                            HRESULT (STDMETHODCALLTYPE Source::*add)(
                                abi::TypedEventHandler<TSender, TArgs>*, EventRegistrationToken*),
                            HRESULT (STDMETHODCALLTYPE Source::*remove)(EventRegistrationToken),
                            typename EventHandler<TSender, TArgs>::Function function) {
  if (!source) ThrowHresult(E_POINTER);
  auto handler = EventHandler<TSender, TArgs>::Make(std::move(function));
  EventRegistrationToken token{};
  Check(((*source.Get()).*add)(handler.Get(), &token));
  return EventRegistration([source, remove, handler, token] {
    handler->SwitchOff();
    Check(((*source.Get()).*remove)(token));
  });
}

}  // namespace quorvane::ble::winrt

#pragma GCC diagnostic pop
