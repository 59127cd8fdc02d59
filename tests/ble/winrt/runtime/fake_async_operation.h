#pragma once

// Windows only: a fake IAsyncOperation<TResult> (with its IAsyncInfo) that the test completes,
// fails or cancels, usually from the fake runtime's completion thread. Like the runtime's own
// operations it invokes a handler registered after completion at once, from put_Completed,
// refuses a second handler, and gives the handler up after invoking it.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/fake_runtime.h"
#include "ble/winrt/runtime/hresult.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

template <typename TResult>
class FakeAsyncOperation final : public FakeCom<abi::IAsyncOperation<TResult>, abi::IAsyncInfo> {
 public:
  using Abi = abi::AbiType<TResult>;
  using Handler = abi::AsyncOperationCompletedHandler<TResult>;
  static constexpr bool ObjectResult = std::is_pointer_v<Abi>;

  // IAsyncOperation<TResult>
  HRESULT STDMETHODCALLTYPE put_Completed(Handler* handler) override {
    if (handler == nullptr) return E_INVALIDARG;
    {
      std::lock_guard lock(mutex_);
      if (handler_set_) return IllegalDelegateAssignment;
      handler_set_ = true;
      handler->AddRef();
      handler_ = handler;
      if (status_ == abi::AsyncStatus::Started) {
        changed_.notify_all();
        return S_OK;
      }
    }
    InvokeHandler();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(Handler** handler) override {
    std::lock_guard lock(mutex_);
    if (handler_ != nullptr) handler_->AddRef();
    *handler = handler_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResults(Abi* results) override {
    std::lock_guard lock(mutex_);
    ++results_calls_;
    switch (status_) {
      case abi::AsyncStatus::Completed:
        if constexpr (ObjectResult) {
          if (result_ != nullptr) result_->AddRef();
        }
        *results = result_;
        return S_OK;
      case abi::AsyncStatus::Error:
        return error_;
      default:
        return IllegalMethodCall;
    }
  }

  // IAsyncInfo
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(abi::AsyncStatus* status) override {
    std::lock_guard lock(mutex_);
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    std::lock_guard lock(mutex_);
    *code = error_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    {
      std::lock_guard lock(mutex_);
      ++cancel_calls_;
    }
    if (!cancellable_) return S_OK;  // the runtime may complete anyway
    Finish(abi::AsyncStatus::Canceled, HRESULT_FROM_WIN32(ERROR_CANCELLED), Abi{});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

  // The test's side. The result object, if any, gets a reference of the operation's own.
  void Complete(Abi result) { Finish(abi::AsyncStatus::Completed, S_OK, result); }
  void Fail(HRESULT error) { Finish(abi::AsyncStatus::Error, error, Abi{}); }
  // Whether Cancel() ends the operation (as the runtime does for most), or is only counted.
  void SetCancellable(bool cancellable) { cancellable_ = cancellable; }

  // Blocks until a handler has been registered.
  void WaitForHandler() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return handler_set_; });
  }
  std::optional<std::thread::id> InvokedOn() const {
    std::lock_guard lock(mutex_);
    return invoked_on_;
  }
  int CancelCalls() const {
    std::lock_guard lock(mutex_);
    return cancel_calls_;
  }
  // The handler's reference count after the operation gave up its reference: 0 means the
  // waiter had let go of its own by then.
  std::optional<ULONG> HandlerReferencesLeft() const {
    std::lock_guard lock(mutex_);
    return handler_left_;
  }
  // Keeps the handler after invoking it until ReleaseHandler(), to see who else still holds it.
  void KeepHandler() { keep_handler_ = true; }
  void ReleaseHandler() {
    Handler* handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::exchange(handler_, nullptr);
    }
    if (handler == nullptr) return;
    const ULONG left = handler->Release();
    std::lock_guard lock(mutex_);
    handler_left_ = left;
  }

 protected:
  void OnFinalRelease() override {
    if constexpr (ObjectResult) {
      if (result_ != nullptr) std::exchange(result_, nullptr)->Release();
    }
    ReleaseHandler();
  }

 private:
  void Finish(abi::AsyncStatus status, HRESULT error, Abi result) {
    {
      std::lock_guard lock(mutex_);
      if (status_ != abi::AsyncStatus::Started) return;
      status_ = status;
      error_ = error;
      result_ = result;
      if constexpr (ObjectResult) {
        if (result_ != nullptr) result_->AddRef();
      }
      if (handler_ == nullptr) return;
    }
    InvokeHandler();
  }
  void InvokeHandler() {
    Handler* handler;
    abi::AsyncStatus status;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
      status = status_;
      invoked_on_ = std::this_thread::get_id();
    }
    handler->Invoke(this, status);
    if (!keep_handler_) ReleaseHandler();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  abi::AsyncStatus status_ = abi::AsyncStatus::Started;
  HRESULT error_ = S_OK;
  Abi result_{};
  Handler* handler_ = nullptr;
  bool handler_set_ = false;
  bool keep_handler_ = false;
  bool cancellable_ = true;
  int results_calls_ = 0;
  int cancel_calls_ = 0;
  std::optional<std::thread::id> invoked_on_;
  std::optional<ULONG> handler_left_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
