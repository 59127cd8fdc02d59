/*
 * Lays out the COM vtables for the Bluetooth adapter, its radio and an LE device. The statics
 * interfaces are the entry points: their operations complete with an adapter, which leads to its
 * radio, or with a device. A device's later features sit on separate numbered interfaces of the
 * same object, which lead on to its pairing information, its GATT services and the id used for a
 * GATT session. Slot order and parameter sizes must match the system's, so methods nobody calls
 * stay declared, some with a plain IInspectable or IUnknown pointer in place of the exact type.
 */
#pragma once

// Windows.Devices.Radios and Windows.Devices.Bluetooth: the adapter, its radio and the LE device
// (see foundation.h for what these ABI headers are).

#include "ble/winrt/abi/enumeration.h"
#include "ble/winrt/abi/foundation.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::abi {

// Windows.Devices.Radios.Radio's default interface.
struct IRadio : IInspectable {
  static constexpr Guid Iid = iids::IRadio;
  // The HRESULT tells only whether the request was started; whether the radio access was granted
  // arrives as the operation's result.
  virtual HRESULT STDMETHODCALLTYPE SetStateAsync(
      INT32 state, IAsyncOperation<types::RadioAccessStatus>** operation) = 0;  // RadioState
  // Declared with a plain IUnknown pointer, which keeps the slot and the call's shape right
  // without a handler type for this event. A caller would still have to pass the exact delegate
  // interface.
  virtual HRESULT STDMETHODCALLTYPE add_StateChanged(IUnknown* handler,
                                                     EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(INT32* state) = 0;  // RadioState
};
template <>
struct AbiOf<types::Radio> {
  using Type = IRadio*;
};

struct IBluetoothAdapter : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothAdapter;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) = 0;
  // The ABI's boolean is a single byte, so the variable behind this pointer must be of that type
  // and not a 32-bit BOOL.
  virtual HRESULT STDMETHODCALLTYPE get_IsClassicSupported(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsLowEnergySupported(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsPeripheralRoleSupported(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsCentralRoleSupported(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsAdvertisementOffloadSupported(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRadioAsync(IAsyncOperation<types::Radio>** operation) = 0;
};
template <>
struct AbiOf<types::BluetoothAdapter> {
  using Type = IBluetoothAdapter*;
};

// The activation factory of Windows.Devices.Bluetooth.BluetoothAdapter.
struct IBluetoothAdapterStatics : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothAdapterStatics;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* selector) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  FromIdAsync(HSTRING deviceId, IAsyncOperation<types::BluetoothAdapter>** operation) = 0;
  // Completes with a null adapter when the machine has none, so a successful operation does not
  // prove that there is an adapter.
  virtual HRESULT STDMETHODCALLTYPE
  GetDefaultAsync(IAsyncOperation<types::BluetoothAdapter>** operation) = 0;
};

// BluetoothDeviceId: handed from the device to GattSession.FromDeviceIdAsync; the seam carries
// it as its Id text and makes it again from that with BluetoothDeviceId.FromId.
struct IBluetoothDeviceId : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothDeviceId;
  // The caller owns the returned HSTRING and frees it with WindowsDeleteString.
  virtual HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) = 0;
};

// The activation factory of Windows.Devices.Bluetooth.BluetoothDeviceId.
struct IBluetoothDeviceIdStatics : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothDeviceIdStatics;
  virtual HRESULT STDMETHODCALLTYPE FromId(HSTRING deviceId, IBluetoothDeviceId** value) = 0;
};

// Declared ahead so that AbiOf can name the pointer before the interface whose status event is
// typed by this same runtime class.
struct IBluetoothLEDevice;
template <>
struct AbiOf<types::BluetoothLEDevice> {
  using Type = IBluetoothLEDevice*;
};

struct IBluetoothLEDevice : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEDevice;
  // Slot 6, the first after the six of IUnknown and IInspectable; counting on from here,
  // get_ConnectionStatus is slot 9 and add_ConnectionStatusChanged slot 16.
  virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* value) = 0;  // Disconnected 0
  // The 48-bit address sits in the low bits of the integer, and the upper 16 bits are zero.
  virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) = 0;
  // The GUID is passed by value, as the ABI defines it; taking a pointer instead would change the
  // call.
  virtual HRESULT STDMETHODCALLTYPE GetGattService(GUID serviceUuid, IInspectable** service) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NameChanged(IUnknown* handler,
                                                    EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GattServicesChanged(IUnknown* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken token) = 0;
  // Typed in full, unlike the two events above, so a handler made from the template can be passed
  // directly. Its second argument is a plain Inspectable and carries no status: the handler reads
  // get_ConnectionStatus from the sender.
  virtual HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(
      TypedEventHandler<types::BluetoothLEDevice, types::Inspectable>* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_ConnectionStatusChanged(EventRegistrationToken token) = 0;
};

// Reached by QueryInterface from IBluetoothLEDevice.
struct IBluetoothLEDevice2 : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEDevice2;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceInformation(IDeviceInformation** value) = 0;
};

struct IBluetoothLEDevice3 : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEDevice3;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;
  // What are overloads of one method in the projected languages have names of their own here. That
  // keeps each in its own slot, in this order, whatever a compiler does with overloaded virtual
  // functions.
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(INT32 cacheMode,
                                                                      IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesForUuidAsync(GUID serviceUuid,
                                                                IInspectable** operation) = 0;
  // cacheMode: BluetoothCacheMode (Uncached 1).
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID serviceUuid, INT32 cacheMode,
      IAsyncOperation<types::GattDeviceServicesResult>** operation) = 0;
};

struct IBluetoothLEDevice4 : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEDevice4;
  // Gives the id as an object, where get_DeviceId on the first interface gives a string.
  virtual HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(IBluetoothDeviceId** value) = 0;
};

// The activation factory of Windows.Devices.Bluetooth.BluetoothLEDevice.
struct IBluetoothLEDeviceStatics : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEDeviceStatics;
  virtual HRESULT STDMETHODCALLTYPE
  FromIdAsync(HSTRING deviceId, IAsyncOperation<types::BluetoothLEDevice>** operation) = 0;
  // Can complete successfully with a null device when the system does not know the address, so the
  // result needs a null check before use.
  virtual HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(
      UINT64 address, IAsyncOperation<types::BluetoothLEDevice>** operation) = 0;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop
