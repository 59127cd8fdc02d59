// GATT: the session (connection upkeep and PDU size), the gadget's services and characteristics,
// the notification descriptor, notifications and writes through byte buffers.
#include <utility>
#include <vector>

#include "ble/winrt/runtime/buffers.h"
#include "ble/winrt/runtime/event_handler.h"
#include "ble/winrt/winrt_objects.h"

namespace quorvane::ble::winrt {

namespace {

using Characteristic = abi::IGattCharacteristic;

// One characteristic behind the seam. Its property calls return at once, with failed codes raised
// by Check; the Async methods start an operation and wait for it here, so the caller gets a
// finished status and not a pending operation.
class WinrtCharacteristic final : public GattCharacteristic {
 public:
  WinrtCharacteristic(RuntimePtr runtime, ComPtr<Characteristic> characteristic)
      : runtime_(std::move(runtime)), characteristic_(std::move(characteristic)) {}

  void SetProtectionLevel(GattProtectionLevel level) override {
    Check(characteristic_->put_ProtectionLevel(static_cast<INT32>(level)));
  }

  uint32_t CharacteristicProperties() override {
    UINT32 properties = 0;
    Check(characteristic_->get_CharacteristicProperties(&properties));
    return properties;
  }

  // The function given to Subscribe captures the shared runtime and the handler, not this object,
  // so deliveries do not depend on the wrapper staying alive. The registration holds its own
  // reference to the characteristic and can remove the handler after the wrapper is gone.
  EventRegistration AddValueChanged(ValueChangedHandler handler) override {
    return Subscribe<types::GattCharacteristic, types::GattValueChangedEventArgs>(
        characteristic_, &Characteristic::add_ValueChanged, &Characteristic::remove_ValueChanged,
        [runtime = runtime_, handler = std::move(handler)](Characteristic*,
                                                           abi::IGattValueChangedEventArgs* args) {
          // Raised inside a delivery, this does not reach the bridge's code: EventHandler::Invoke
          // catches it and returns its code to the event source.
          if (args == nullptr) ThrowHresult(E_POINTER);
          ComPtr<abi::IBuffer> value;
          Check(args->get_CharacteristicValue(value.Put()));
          // The vector lives only for this delivery, so a handler that needs the bytes later must
          // copy them.
          const std::vector<uint8_t> bytes = ReadBuffer(runtime->Factories, value.Get());
          handler(bytes, false);  // each comes as an event of its own
        });
  }

  // Subscribing is part of opening the link, which the bridge's stop ends; switching the
  // notifications off is part of the release and runs to its outcome after the stop too.
  GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    const bool subscribing = value != GattClientCharacteristicConfigurationDescriptorValue::None;
    // Checked before the write starts, so a stop already requested leaves the descriptor as it
    // was.
    if (subscribing) runtime_->ThrowIfCancelled();
    ComPtr<abi::IAsyncOperation<types::GattCommunicationStatus>> operation;
    Check(characteristic_->WriteClientCharacteristicConfigurationDescriptorAsync(
        static_cast<INT32>(value), operation.Put()));
    // There are two ways to fail: a failed HRESULT is thrown, while an outcome of the GATT
    // exchange itself comes back as the status, which the caller has to look at.
    if (!subscribing) return static_cast<GattCommunicationStatus>(Await(operation.Get()));
    return static_cast<GattCommunicationStatus>(runtime_->AwaitCancellable(operation));
  }

  // A write is not one of the calls the bridge's stop ends: it runs to its outcome.
  GattCommunicationStatus WriteValueWithOptionAsync(std::span<const uint8_t> value,
                                                    GattWriteOption option) override {
    // This local reference holds the buffer until the wait below is over, so it lasts as long as
    // the write does.
    const ComPtr<abi::IBuffer> buffer = MakeBuffer(runtime_->Factories, value);
    ComPtr<abi::IAsyncOperation<types::GattCommunicationStatus>> operation;
    Check(characteristic_->WriteValueWithOptionAsync(buffer.Get(), static_cast<INT32>(option),
                                                     operation.Put()));
    return static_cast<GattCommunicationStatus>(Await(operation.Get()));
  }

 private:
  RuntimePtr runtime_;
  ComPtr<Characteristic> characteristic_;
};

// Finds characteristics by UUID. Each wrapper it returns has its own share of the runtime and its
// own reference to the characteristic, so it can outlive this one.
class WinrtGattService final : public GattDeviceService {
 public:
  WinrtGattService(RuntimePtr runtime, ComPtr<abi::IGattDeviceService> service)
      : runtime_(std::move(runtime)), service_(std::move(service)) {}

  GattCharacteristicsResult GetCharacteristicsForUuidAsync(const Uuid& uuid,
                                                           BluetoothCacheMode mode) override {
    runtime_->ThrowIfCancelled();
    ComPtr<abi::IAsyncOperation<types::GattCharacteristicsResult>> operation;
    // The lookup that takes a cache mode belongs to a later interface of the same service object,
    // so that interface is queried first.
    Check(service_.As<abi::IGattDeviceService3>()->GetCharacteristicsForUuidWithCacheModeAsync(
        ToGuid(uuid), static_cast<INT32>(mode), operation.Put()));
    GattCharacteristicsResult characteristics;
    // The vector is filled only on Success, and null items are skipped: a view of three items with
    // one null gives two wrappers. Any other status leaves it empty. The lambda may capture this
    // because it runs only during the call.
    characteristics.Status = ReadGattLookup(
        runtime_->AwaitCancellable(operation),
        &abi::IGattCharacteristicsResult::get_Characteristics, characteristics.Characteristics,
        [this](auto characteristic) {
          return std::make_shared<WinrtCharacteristic>(runtime_, std::move(characteristic));
        });
    return characteristics;
  }

 private:
  RuntimePtr runtime_;
  ComPtr<abi::IGattDeviceService> service_;
};

// Keeps no runtime, unlike the other wrappers here: none of its calls waits for an operation, so
// there is nothing for a stop to end.
class WinrtGattSession final : public GattSession {
 public:
  explicit WinrtGattSession(ComPtr<abi::IGattSession> session) : session_(std::move(session)) {}

  void SetMaintainConnection(bool maintain) override {
    Check(session_->put_MaintainConnection(maintain ? 1 : 0));
  }
  uint16_t MaxPduSize() override {
    UINT16 size = 0;
    Check(session_->get_MaxPduSize(&size));
    return size;
  }
  // Destroying the wrapper only drops its reference; ending the session explicitly takes this
  // call, through the object's IClosable interface.
  void Close() override { Check(session_.As<abi::IClosable>()->Close()); }

 private:
  ComPtr<abi::IGattSession> session_;
};

}  // namespace

// The runtime is left unnamed because the session does not need it; the parameter keeps the
// signature in line with the other Wrap functions.
std::shared_ptr<GattSession> WrapSession(const RuntimePtr&, ComPtr<abi::IGattSession> session) {
  return std::make_shared<WinrtGattSession>(std::move(session));
}

std::shared_ptr<GattDeviceService> WrapService(const RuntimePtr& runtime,
                                               ComPtr<abi::IGattDeviceService> service) {
  return std::make_shared<WinrtGattService>(runtime, std::move(service));
}

}  // namespace quorvane::ble::winrt
