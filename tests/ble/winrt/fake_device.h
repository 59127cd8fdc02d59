/*
 * Plays the part of a gadget from lookup to link loss, with its behaviour set through public
 * fields. A lookup by address yields the device put in the statics' map, or null; the device then
 * answers service lookups from its own list and reports link changes to subscribed handlers. The
 * id text ties this to the GATT session: the session fake looks its sessions up by the same string
 * that a device gives as its id. What the caller asked for is recorded for tests to check.
 */
#pragma once

// Windows only: fakes of the gadget's BluetoothLEDevice (its link state, GATT services and
// pairing) and of the classes that find a device by address or id.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/fake_gatt.h"
#include "ble/winrt/fake_pairing.h"
#include "ble/winrt/fake_support.h"
#include "ble/winrt/runtime/fake_event.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeDeviceId final : public FakeCom<abi::IBluetoothDeviceId> {
 public:
  explicit FakeDeviceId(std::string id) : id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override { return OutString(id_, value); }

 private:
  std::string id_;
};

class FakeDevice final
    : public FakeCom<abi::IBluetoothLEDevice, abi::IBluetoothLEDevice2, abi::IBluetoothLEDevice3,
                     abi::IBluetoothLEDevice4, abi::IClosable> {
 public:
  FakeDevice(FakeRuntime& runtime, uint64_t address, std::string name)
      : runtime_(runtime), address_(address), name_(std::move(name)) {
    // The order matters: pairing is built from custom and the device information from pairing.
    custom = runtime.Make<FakeCustomPairing>(runtime);
    pairing = runtime.Make<FakePairing>(custom);
    information_ = runtime.Make<FakeDeviceInformation>(pairing);
    // Completing the custom pairing sets the flag on the pairing object. The raw pointer adds no
    // reference, so custom does not keep pairing alive through its own callback.
    custom->onPaired = [paired = pairing.Get()] { paired->paired = true; };  // runtime-owned
  }
  // The address is written in decimal, so 0x1234 gives "BluetoothLE#4660". Sessions are stored
  // under this text, so changing its form for the device alone would break their lookup.
  std::string Id() const { return "BluetoothLE#" + std::to_string(address_); }

  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override { return OutString(Id(), value); }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override { return OutString(name_, value); }
  QV_FAKE_UNUSED(get_GattServices, IInspectable**)
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* value) override {
    *value = connectionStatus.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  QV_FAKE_UNUSED(GetGattService, GUID, IInspectable**)
  QV_FAKE_UNUSED(add_NameChanged, IUnknown*, EventRegistrationToken*)
  QV_FAKE_UNUSED(remove_NameChanged, EventRegistrationToken)
  QV_FAKE_UNUSED(add_GattServicesChanged, IUnknown*, EventRegistrationToken*)
  QV_FAKE_UNUSED(remove_GattServicesChanged, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(
      abi::TypedEventHandler<types::BluetoothLEDevice, types::Inspectable>* handler,
      EventRegistrationToken* token) override {
    return statusChanged.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    return statusChanged.Remove(token);
  }
  // IBluetoothLEDevice2
  HRESULT STDMETHODCALLTYPE get_DeviceInformation(abi::IDeviceInformation** value) override {
    return OutObject(information_, value);
  }
  // IBluetoothLEDevice3
  QV_FAKE_UNUSED(get_DeviceAccessInformation, IInspectable**)
  QV_FAKE_UNUSED(RequestAccessAsync, IInspectable**)
  QV_FAKE_UNUSED(GetGattServicesAsync, IInspectable**)
  QV_FAKE_UNUSED(GetGattServicesWithCacheModeAsync, INT32, IInspectable**)
  QV_FAKE_UNUSED(GetGattServicesForUuidAsync, GUID, IInspectable**)
  HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID uuid, INT32 cacheMode,
      abi::IAsyncOperation<types::GattDeviceServicesResult>** operation) override {
    // The request is noted before any outcome is applied, so a test can check it even when the
    // lookup is set to fail.
    askedServiceUuid = uuid;
    askedServiceMode = cacheMode;
    // Services keep their order and duplicates of a UUID all match. With no match the view is
    // empty while the status is still servicesStatus, so "not found" and "failed" are separate
    // cases.
    std::vector<ComPtr<FakeService>> matching;
    for (auto& service : services) {
      if (IsEqualGUID(service->uuid, uuid)) matching.push_back(service);
    }
    auto result = runtime_.Make<FakeServicesResult>(
        servicesStatus, runtime_.Make<FakeServiceView>(std::move(matching)));
    // The result is made now and captured, so editing services or servicesStatus after the call
    // affects only later lookups.
    return StartOperation(runtime_, operation, servicesLookup,
                          [result](auto& done) { done.Complete(result.Get()); });
  }
  // IBluetoothLEDevice4
  HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(abi::IBluetoothDeviceId** value) override {
    return OutObject(runtime_.Make<FakeDeviceId>(Id()), value);
  }
  // IClosable
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing is only counted; the device goes on answering and keeps its handlers, and a second
    // Close succeeds too.
    closes.fetch_add(1);
    return S_OK;
  }

  // The link's state changes to `status` and the event is raised on the calling thread.
  std::vector<HRESULT> ChangeConnectionStatus(int32_t status) {
    // Stored before the event is raised, so a handler that calls get_ConnectionStatus reads the
    // new value. There is no check for an unchanged status: setting the same one again raises the
    // event again.
    connectionStatus = status;
    return statusChanged.Raise(this, nullptr);
  }

  ComPtr<FakeCustomPairing> custom;
  ComPtr<FakePairing> pairing;
  std::vector<ComPtr<FakeService>> services;
  int32_t servicesStatus = 0;
  Outcome servicesLookup;
  GUID askedServiceUuid{};
  // Stays -1 until the first service lookup.
  INT32 askedServiceMode = -1;
  std::atomic<int32_t> connectionStatus{1};
  std::atomic<int> closes{0};
  FakeEvent<types::BluetoothLEDevice, types::Inspectable> statusChanged;

 protected:
  // Drops the event handlers and the references to other fakes, so that nothing is kept alive
  // through this device.
  void OnFinalRelease() override {
    statusChanged.Clear();
    services.clear();
    information_.Reset();
    pairing.Reset();
    custom.Reset();
  }

 private:
  FakeRuntime& runtime_;
  uint64_t address_;
  std::string name_;
  ComPtr<FakeDeviceInformation> information_;
};

class FakeDeviceStatics final : public FakeCom<abi::IBluetoothLEDeviceStatics> {
 public:
  explicit FakeDeviceStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(FromIdAsync, HSTRING, abi::IAsyncOperation<types::BluetoothLEDevice>**)
  HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(
      UINT64 address, abi::IAsyncOperation<types::BluetoothLEDevice>** operation) override {
    ComPtr<FakeDevice> device;
    // An unknown address leaves device null, and the operation then completes with a null result
    // instead of an error.
    if (auto found = devices.find(address); found != devices.end()) device = found->second;
    return StartOperation(
        runtime_, operation, lookup, [device](auto& done) { done.Complete(device.Get()); },
        &pending);
  }
  // Keyed by Bluetooth address. The lookup captures the device when it is called, so a later edit
  // of the map does not change an operation already started.
  std::map<uint64_t, ComPtr<FakeDevice>> devices;
  Outcome lookup;
  ComPtr<FakeAsyncOperation<types::BluetoothLEDevice>> pending;

 protected:
  void OnFinalRelease() override {
    devices.clear();
    pending.Reset();
  }

 private:
  FakeRuntime& runtime_;
};

class FakeDeviceIdStatics final : public FakeCom<abi::IBluetoothDeviceIdStatics> {
 public:
  explicit FakeDeviceIdStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  // Any text is taken, with no check that such a device exists; an unknown id shows up later, as a
  // null session.
  HRESULT STDMETHODCALLTYPE FromId(HSTRING id, abi::IBluetoothDeviceId** value) override {
    return OutObject(runtime_.Make<FakeDeviceId>(HString::ToUtf8(id)), value);
  }

 private:
  FakeRuntime& runtime_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
