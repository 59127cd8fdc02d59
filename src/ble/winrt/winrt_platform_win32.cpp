/*
 * Implements the entry to the backend: from the platform a caller gets the default adapter and
 * through it the radio, a watcher, a device by address or a GATT session by device id. The
 * asynchronous lookups follow one path: check for a stop, start the operation, wait for it, wrap
 * the result. A lookup that succeeds without an object gives a null pointer, while a failed code
 * is thrown. The adapter and radio share the platform's runtime, so a stop requested on the
 * platform ends their waits too.
 */
#include <utility>

#include "ble/winrt/runtime/apartment.h"
#include "ble/winrt/runtime/hstring.h"
#include "ble/winrt/winrt_objects.h"
#include "ble/winrt/winrt_platform.h"

namespace quorvane::ble::winrt {

namespace {

// State asks the system each time and keeps no copy. After SetState returns, a caller that must
// know whether the switch was made has to read State again.
class WinrtRadio final : public Radio {
 public:
  WinrtRadio(RuntimePtr runtime, ComPtr<abi::IRadio> radio)
      : runtime_(std::move(runtime)), radio_(std::move(radio)) {}

  RadioState State() override {
    INT32 state = 0;
    Check(radio_->get_State(&state));
    return static_cast<RadioState>(state);
  }
  void SetState(RadioState state) override {
    runtime_->ThrowIfCancelled();
    ComPtr<abi::IAsyncOperation<types::RadioAccessStatus>> operation;
    Check(radio_->SetStateAsync(static_cast<INT32>(state), operation.Put()));
    runtime_->AwaitCancellable(operation);  // the access status is not reported
  }

 private:
  RuntimePtr runtime_;
  ComPtr<abi::IRadio> radio_;
};

class WinrtAdapter final : public BluetoothAdapter {
 public:
  WinrtAdapter(RuntimePtr runtime, ComPtr<abi::IBluetoothAdapter> adapter)
      : runtime_(std::move(runtime)), adapter_(std::move(adapter)) {}

  std::shared_ptr<Radio> GetRadio() override {
    runtime_->ThrowIfCancelled();
    ComPtr<abi::IAsyncOperation<types::Radio>> operation;
    Check(adapter_->GetRadioAsync(operation.Put()));
    auto radio = runtime_->AwaitCancellable(operation);
    // The operation succeeded but gave no radio; null keeps this apart from a failure, which would
    // have thrown above.
    if (!radio) return nullptr;
    return std::make_shared<WinrtRadio>(runtime_, std::move(radio));
  }

 private:
  RuntimePtr runtime_;
  ComPtr<abi::IBluetoothAdapter> adapter_;
};

class WinrtPlatform final : public Platform {
 public:
  explicit WinrtPlatform(ActivationFactorySource factories)
      : runtime_(std::make_shared<WinrtRuntime>(std::move(factories))) {}

  std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() override {
    runtime_->ThrowIfCancelled();
    auto statics = runtime_->FactoryOf<abi::IBluetoothAdapterStatics>(BluetoothAdapterClass);
    ComPtr<abi::IAsyncOperation<types::BluetoothAdapter>> operation;
    Check(statics->GetDefaultAsync(operation.Put()));
    auto adapter = runtime_->AwaitCancellable(operation);
    if (!adapter) return nullptr;
    return std::make_shared<WinrtAdapter>(runtime_, std::move(adapter));
  }

  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    return MakeWatcher(runtime_);
  }

  std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t address) override {
    runtime_->ThrowIfCancelled();
    auto statics = runtime_->FactoryOf<abi::IBluetoothLEDeviceStatics>(BluetoothLEDeviceClass);
    ComPtr<abi::IAsyncOperation<types::BluetoothLEDevice>> operation;
    Check(statics->FromBluetoothAddressAsync(address, operation.Put()));
    auto device = runtime_->AwaitCancellable(operation);
    if (!device) return nullptr;
    return WrapDevice(runtime_, std::move(device));
  }

  std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(const std::string& deviceId) override {
    runtime_->ThrowIfCancelled();
    // Two steps are needed: the text becomes an id object in a plain call, and only the session
    // lookup that takes this object is waited for.
    auto ids = runtime_->FactoryOf<abi::IBluetoothDeviceIdStatics>(BluetoothDeviceIdClass);
    ComPtr<abi::IBluetoothDeviceId> id;
    // The temporary HString lives until the end of the full expression, so its handle stays valid
    // throughout the call.
    Check(ids->FromId(HString(deviceId).Get(), id.Put()));
    if (!id) return nullptr;
    auto sessions = runtime_->FactoryOf<abi::IGattSessionStatics>(GattSessionClass);
    ComPtr<abi::IAsyncOperation<types::GattSession>> operation;
    Check(sessions->FromDeviceIdAsync(id.Get(), operation.Put()));
    auto session = runtime_->AwaitCancellable(operation);
    if (!session) return nullptr;
    return WrapSession(runtime_, std::move(session));
  }

  // A stop once requested cannot be withdrawn, so this affects not only the waits under way but
  // also later calls, which meet it at their ThrowIfCancelled check.
  void CancelPendingCalls() override { runtime_->Cancel.request_stop(); }

 private:
  ApartmentGuard apartment_;  // first in, last out: the runtime's objects go before it
  // Shared with the wrappers made from it: one that a caller still holds keeps the runtime alive
  // past the platform, so release the wrappers first to keep the order above.
  RuntimePtr runtime_;
};

}  // namespace

std::unique_ptr<Platform> CreateWinrtPlatform(ActivationFactorySource factories) {
  return std::make_unique<WinrtPlatform>(std::move(factories));
}

}  // namespace quorvane::ble::winrt
