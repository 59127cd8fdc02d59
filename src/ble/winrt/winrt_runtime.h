#pragma once

// Windows only: what every object of the WinRT backend shares: where it gets activation
// factories, and the stop of the calls that wait on the gadget or the user
// (Platform::CancelPendingCalls).

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/activation.h"
#include "ble/winrt/runtime/async_wait.h"

namespace quorvane::ble::winrt {

struct WinrtRuntime {
  explicit WinrtRuntime(ActivationFactorySource source) : Factories(std::move(source)) {}

  ActivationFactorySource Factories;
  std::stop_source Cancel;

  // Waits for an operation that waits on the gadget or the user: a cancelled platform ends it
  // with PlatformError (ErrorCodes::Cancelled), and one cancelled before is not waited for. The
  // operation is asked to cancel in both cases.
  template <typename TResult>
  AwaitedResult<TResult> AwaitCancellable(const ComPtr<abi::IAsyncOperation<TResult>>& operation) {
    return Await<TResult>(operation.Get(), Cancel.get_token());
  }
  // Before starting such an operation.
  void ThrowIfCancelled() const {
    if (Cancel.stop_requested()) ThrowPlatformError(ErrorCodes::Cancelled);
  }

  // The factory of a runtime class, as GetActivationFactory; a class the system does not have
  // (REGDB_E_CLASSNOTREG: no Bluetooth platform at all, as under Wine) is reported as such.
  template <typename Factory>
  ComPtr<Factory> FactoryOf(std::string_view className) const {
    try {
      return GetActivationFactory<Factory>(Factories, className);
    } catch (const PlatformError& error) {
      ThrowIfClassMissing(error, className);
      throw;
    }
  }
  // A new object of a runtime class, as ActivateInstance, with the same report.
  template <typename Interface>
  ComPtr<Interface> Activate(std::string_view className) const {
    try {
      return ActivateInstance<Interface>(Factories, className);
    } catch (const PlatformError& error) {
      ThrowIfClassMissing(error, className);
      throw;
    }
  }

 private:
  static void ThrowIfClassMissing(const PlatformError& error, std::string_view className) {
    if (error.Code() != static_cast<int32_t>(REGDB_E_CLASSNOTREG)) return;
    ErrorDetails details;
    details.Code = error.Code();
    details.Description = "The Windows Bluetooth LE platform is missing (this system has no " +
                          std::string(className) + ").";
    throw PlatformError(error.Code(), std::move(details));
  }
};

using RuntimePtr = std::shared_ptr<WinrtRuntime>;

}  // namespace quorvane::ble::winrt
