// The gadget's BluetoothLEDevice and its pairing: the device information's pairing state, the
// custom pairing ceremony and its requests, answered under a deferral.
#include <stop_token>
#include <utility>

#include "ble/winrt/abi/enumeration.h"
#include "ble/winrt/runtime/event_handler.h"
#include "ble/winrt/runtime/hstring.h"
#include "ble/winrt/winrt_objects.h"

namespace quorvane::ble::winrt {

namespace {

using CustomPairing = abi::IDeviceInformationCustomPairing;
using RequestArgs = abi::IDevicePairingRequestedEventArgs;

class WinrtPairingRequest final : public DevicePairingRequestedEventArgs {
 public:
  explicit WinrtPairingRequest(RequestArgs* args) : args_(args) {}

  uint32_t PairingKind() override {
    UINT32 kind = 0;
    Check(args_->get_PairingKind(&kind));
    return kind;
  }
  std::string Pin() override {
    HString pin;
    Check(args_->get_Pin(pin.Put()));
    return pin.ToUtf8();
  }
  void Accept() override { Check(args_->Accept()); }
  void Accept(const std::string& pin) override { Check(args_->AcceptWithPin(HString(pin).Get())); }
  // The request has no cancel of its own: left unaccepted, the ceremony ends once the deferral
  // completes, and the system sends the gadget no PIN.
  void Cancel() override {}

 private:
  RequestArgs* args_;  // the delivery's, alive while the handler runs
};

// One PairingRequested delivery: the handler answers under a deferral, so the ceremony waits for
// the user. The deferral is completed however the handler ends: a request left open would hold
// the ceremony until the system gives up on it.
void AnswerRequest(RequestArgs* args, const PairingRequestedHandler& handler) {
  if (args == nullptr) ThrowHresult(E_POINTER);
  ComPtr<abi::IDeferral> deferral;
  Check(args->GetDeferral(deferral.Put()));
  WinrtPairingRequest request(args);
  try {
    handler(request);
  } catch (...) {
    if (deferral) deferral->Complete();
    throw;
  }
  if (deferral) Check(deferral->Complete());
}

class WinrtCustomPairing final : public DeviceInformationCustomPairing {
 public:
  // deviceClosed: the device's Close, which ends a pairing that waits and every later one.
  WinrtCustomPairing(RuntimePtr runtime, ComPtr<CustomPairing> custom, std::stop_token deviceClosed)
      : runtime_(std::move(runtime)),
        custom_(std::move(custom)),
        deviceClosed_(std::move(deviceClosed)) {}

  EventRegistration AddPairingRequested(PairingRequestedHandler handler) override {
    return Subscribe<types::DeviceInformationCustomPairing, types::DevicePairingRequestedEventArgs>(
        custom_, &CustomPairing::add_PairingRequested, &CustomPairing::remove_PairingRequested,
        [handler = std::move(handler)](CustomPairing*, RequestArgs* args) {
          AnswerRequest(args, handler);
        });
  }

  DevicePairingResultStatus PairAsync(uint32_t kinds,
                                      DevicePairingProtectionLevel minProtectionLevel) override {
    runtime_->ThrowIfCancelled();
    if (deviceClosed_.stop_requested()) ThrowPlatformError(ErrorCodes::Closed);
    ComPtr<abi::IAsyncOperation<types::DevicePairingResult>> operation;
    Check(custom_->PairWithProtectionLevelAsync(kinds, static_cast<INT32>(minProtectionLevel),
                                                operation.Put()));
    // The system does not end a ceremony when the device object is closed: the wait is ended
    // by either stop, and the operation asked to cancel.
    std::stop_source ended;
    std::stop_callback onCancel(runtime_->Cancel.get_token(), [&ended] { ended.request_stop(); });
    std::stop_callback onClose(deviceClosed_, [&ended] { ended.request_stop(); });
    AwaitedResult<types::DevicePairingResult> result;
    try {
      result = Await<types::DevicePairingResult>(operation.Get(), ended.get_token());
    } catch (const PlatformError& error) {
      if (error.Code() == ErrorCodes::Cancelled && !runtime_->Cancel.stop_requested() &&
          deviceClosed_.stop_requested()) {
        ThrowPlatformError(ErrorCodes::Closed);
      }
      throw;
    }
    if (!result) ThrowHresult(E_POINTER);
    INT32 status = 0;
    Check(result->get_Status(&status));
    return static_cast<DevicePairingResultStatus>(status);
  }

 private:
  RuntimePtr runtime_;
  ComPtr<CustomPairing> custom_;
  std::stop_token deviceClosed_;
};

class WinrtDevice final : public BluetoothLEDevice {
 public:
  WinrtDevice(RuntimePtr runtime, ComPtr<abi::IBluetoothLEDevice> device)
      : runtime_(std::move(runtime)), device_(std::move(device)) {}

  std::string Name() override {
    HString name;
    Check(device_->get_Name(name.Put()));
    return name.ToUtf8();
  }

  bool IsPaired() override {
    boolean paired = false;
    Check(Pairing()->get_IsPaired(&paired));
    return paired != 0;
  }

  std::shared_ptr<DeviceInformationCustomPairing> CustomPairing() override {
    ComPtr<abi::IDeviceInformationCustomPairing> custom;
    Check(Pairing().As<abi::IDeviceInformationPairing2>()->get_Custom(custom.Put()));
    if (!custom) ThrowHresult(E_POINTER);
    return std::make_shared<WinrtCustomPairing>(runtime_, std::move(custom), closed_.get_token());
  }

  std::string BluetoothDeviceId() override {
    ComPtr<abi::IBluetoothDeviceId> id;
    Check(device_.As<abi::IBluetoothLEDevice4>()->get_BluetoothDeviceId(id.Put()));
    if (!id) ThrowHresult(E_POINTER);
    HString text;
    Check(id->get_Id(text.Put()));
    return text.ToUtf8();
  }

  GattDeviceServicesResult GetGattServicesForUuidAsync(const Uuid& uuid,
                                                       BluetoothCacheMode mode) override {
    runtime_->ThrowIfCancelled();
    ComPtr<abi::IAsyncOperation<types::GattDeviceServicesResult>> operation;
    Check(device_.As<abi::IBluetoothLEDevice3>()->GetGattServicesForUuidWithCacheModeAsync(
        ToGuid(uuid), static_cast<INT32>(mode), operation.Put()));
    GattDeviceServicesResult services;
    services.Status =
        ReadGattLookup(runtime_->AwaitCancellable(operation),
                       &abi::IGattDeviceServicesResult::get_Services, services.Services,
                       [this](auto service) { return WrapService(runtime_, std::move(service)); });
    return services;
  }

  BluetoothConnectionStatus ConnectionStatus() override {
    INT32 status = 0;
    Check(device_->get_ConnectionStatus(&status));
    return static_cast<BluetoothConnectionStatus>(status);
  }

  EventRegistration AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) override {
    return Subscribe<types::BluetoothLEDevice, types::Inspectable>(
        device_, &abi::IBluetoothLEDevice::add_ConnectionStatusChanged,
        &abi::IBluetoothLEDevice::remove_ConnectionStatusChanged,
        [runtime = runtime_, closed = closed_.get_token(), handler = std::move(handler)](
            abi::IBluetoothLEDevice* sender, IInspectable*) {
          if (closed.stop_requested() || sender == nullptr) return;
          // The sender as a device of its own: the handler may outlive this wrapper.
          WinrtDevice device(runtime, ComPtr<abi::IBluetoothLEDevice>(sender));
          handler(device);
        });
  }

  void Close() override {
    closed_.request_stop();
    Check(device_.As<abi::IClosable>()->Close());
  }

 private:
  ComPtr<abi::IDeviceInformationPairing> Pairing() {
    ComPtr<abi::IDeviceInformation> information;
    Check(device_.As<abi::IBluetoothLEDevice2>()->get_DeviceInformation(information.Put()));
    if (!information) ThrowHresult(E_POINTER);
    ComPtr<abi::IDeviceInformationPairing> pairing;
    Check(information.As<abi::IDeviceInformation2>()->get_Pairing(pairing.Put()));
    if (!pairing) ThrowHresult(E_POINTER);
    return pairing;
  }

  RuntimePtr runtime_;
  ComPtr<abi::IBluetoothLEDevice> device_;
  // Once requested, no handler of this device starts and its pairings end.
  std::stop_source closed_;
};

}  // namespace

std::shared_ptr<BluetoothLEDevice> WrapDevice(const RuntimePtr& runtime,
                                              ComPtr<abi::IBluetoothLEDevice> device) {
  return std::make_shared<WinrtDevice>(runtime, std::move(device));
}

}  // namespace quorvane::ble::winrt
