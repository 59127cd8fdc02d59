#pragma once

// Windows only: waiting on the calling thread for an IAsyncOperation<T> to complete. The wait
// registers a completion handler (a COM object of its own) and blocks until the runtime invokes
// it, on whatever thread the runtime completes the operation, or at once from put_Completed when
// the operation has already completed. A failed operation raises its error as PlatformError, a
// cancelled one PlatformError(ErrorCodes::Cancelled).

#include <objidl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/agile_object.h"
#include "ble/winrt/runtime/com_ptr.h"
#include "ble/winrt/runtime/hresult.h"

// COM objects are released, never deleted through a base pointer: no virtual destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt {

// What a wait gives: a counted reference for results that are objects, the value otherwise.
template <typename TResult>
using AwaitedResult =
    std::conditional_t<std::is_pointer_v<abi::AbiType<TResult>>,
                       ComPtr<std::remove_pointer_t<abi::AbiType<TResult>>>, abi::AbiType<TResult>>;

namespace async_detail {

// Set once by the completion handler, waited for by the waiting thread.
class CompletionSignal {
 public:
  void Set(abi::AsyncStatus status) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      status_ = status;
      done_ = true;
    }
    done_changed_.notify_all();
  }
  abi::AsyncStatus Wait() {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [this] { return done_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  abi::AsyncStatus status_ = abi::AsyncStatus::Started;
};

// AsyncOperationCompletedHandler<TResult>: records the status and wakes the waiter. Agile (it
// may be invoked on any thread); deletes itself when the last reference goes, which may be the
// runtime's after the waiter has returned.
template <typename TResult>
class CompletedHandler final
    : public AgileObject<CompletedHandler<TResult>, abi::AsyncOperationCompletedHandler<TResult>> {
 public:
  HRESULT STDMETHODCALLTYPE Invoke(abi::IAsyncOperation<TResult>*,
                                   abi::AsyncStatus status) override {
    signal_.Set(status);
    return S_OK;
  }

  abi::AsyncStatus Wait() { return signal_.Wait(); }

 private:
  friend class AgileObject<CompletedHandler<TResult>, abi::AsyncOperationCompletedHandler<TResult>>;
  ~CompletedHandler() = default;
  CompletionSignal signal_;
};

// The error of an operation that completed with the status Error: GetResults gives it back on
// this thread (with the runtime's details); the operation's ErrorCode otherwise.
template <typename TResult>
[[noreturn]] void ThrowOperationError(abi::IAsyncOperation<TResult>* operation) {
  AwaitedResult<TResult> ignored{};
  HRESULT code = [&] {
    if constexpr (std::is_pointer_v<abi::AbiType<TResult>>)
      return operation->GetResults(ignored.Put());
    else
      return operation->GetResults(&ignored);
  }();
  if (SUCCEEDED(code)) {
    ComPtr<abi::IAsyncInfo> info =
        ComPtr<abi::IAsyncOperation<TResult>>(operation).template TryAs<abi::IAsyncInfo>();
    if (!info || FAILED(info->get_ErrorCode(&code)) || SUCCEEDED(code)) code = E_FAIL;
  }
  ThrowHresult(code);
}

}  // namespace async_detail

// Waits for the operation and gives its results. When `stop` is requested during the wait, the
// operation is asked to cancel (IAsyncInfo::Cancel) and the wait goes on until the runtime
// reports the outcome: cancelled, or completed after all.
template <typename TResult>
AwaitedResult<TResult> Await(abi::IAsyncOperation<TResult>* operation, std::stop_token stop = {}) {
  if (operation == nullptr) ThrowHresult(E_POINTER);
  using Handler = async_detail::CompletedHandler<TResult>;
  const auto handler = ComPtr<Handler>::Adopt(new Handler());
  Check(operation->put_Completed(handler.Get()));
  abi::AsyncStatus status;
  {
    std::stop_callback cancel(stop, [operation] {
      ComPtr<abi::IAsyncOperation<TResult>> op(operation);
      if (auto info = op.template TryAs<abi::IAsyncInfo>()) info->Cancel();
    });
    status = handler->Wait();
  }
  switch (status) {
    case abi::AsyncStatus::Completed: {
      AwaitedResult<TResult> results{};
      if constexpr (std::is_pointer_v<abi::AbiType<TResult>>)
        Check(operation->GetResults(results.Put()));
      else
        Check(operation->GetResults(&results));
      return results;
    }
    case abi::AsyncStatus::Canceled:
      ThrowPlatformError(ErrorCodes::Cancelled);
    case abi::AsyncStatus::Error:
      async_detail::ThrowOperationError(operation);
    case abi::AsyncStatus::Started:
      break;
  }
  ThrowHresult(IllegalMethodCall);  // the handler was invoked with a status no outcome has
}

}  // namespace quorvane::ble::winrt

#pragma GCC diagnostic pop
