/*
 * Describes the GATT object chain to the compiler as vtable layouts, with no code of its own. A
 * services result yields a vector of IGattDeviceService pointers; QueryInterface turns one into
 * IGattDeviceService3, whose lookup by UUID leads through an async operation to a characteristics
 * result and then to IGattCharacteristic for writes and notifications. The AbiOf specializations
 * tie each metadata tag to its interface pointer, so the generic operations, vectors and handlers
 * get the right parameter types. Calls are dispatched by slot position, so declaration order must
 * match the metadata.
 */
#pragma once

// Windows.Devices.Bluetooth.GenericAttributeProfile: the session, services and characteristics
// (see foundation.h for what these ABI headers are).

#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/abi/storage_streams.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::abi {

struct IGattSession : IInspectable {
  static constexpr Guid Iid = iids::IGattSession;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceId(IBluetoothDeviceId** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) = 0;
  // The negotiated ATT packet size, header included. A write without response spends 3 bytes on
  // its header, so a value of 247 leaves 244 bytes of payload.
  virtual HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* value) = 0;
};
// AbiOf's primary template is undefined, so using a tag's ABI type without such a mapping fails to
// compile. The specialization must come before the first use that instantiates it.
template <>
struct AbiOf<types::GattSession> {
  using Type = IGattSession*;
};

// The activation factory of Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession.
struct IGattSessionStatics : IInspectable {
  static constexpr Guid Iid = iids::IGattSessionStatics;
  // A success code here means that the operation was started. The session itself comes from the
  // operation's GetResults once its status is Completed.
  virtual HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(
      IBluetoothDeviceId* deviceId, IAsyncOperation<types::GattSession>** operation) = 0;
};

struct IGattValueChangedEventArgs : IInspectable {
  static constexpr Guid Iid = iids::IGattValueChangedEventArgs;
  // Returns a reference that the receiver must release. The bytes are read through the interfaces
  // in storage_streams.h.
  virtual HRESULT STDMETHODCALLTYPE get_CharacteristicValue(IBuffer** value) = 0;
};
template <>
struct AbiOf<types::GattValueChangedEventArgs> {
  using Type = IGattValueChangedEventArgs*;
};

// Declared ahead of its body so that AbiOf can name the pointer type first; a pointer to an
// incomplete type is enough there.
struct IGattCharacteristic;
template <>
struct AbiOf<types::GattCharacteristic> {
  using Type = IGattCharacteristic*;
};

// Enumerations as 32-bit values: GattCharacteristicProperties (flags, WriteWithoutResponse 4),
// GattProtectionLevel (EncryptionAndAuthenticationRequired 3), GattWriteOption
// (WriteWithResponse 0, WriteWithoutResponse 1),
// GattClientCharacteristicConfigurationDescriptorValue (Notify 1).
struct IGattCharacteristic : IInspectable {
  static constexpr Guid Iid = iids::IGattCharacteristic;
  virtual HRESULT STDMETHODCALLTYPE GetDescriptors(GUID descriptorUuid, IInspectable** value) = 0;
  // A bit set, so test it with a mask and not for equality: 0x14 (WriteWithoutResponse 4 plus
  // Notify 16) & 4 gives 4, while 0x10 & 4 gives 0.
  virtual HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(INT32 cacheMode,
                                                                IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteValueAsync(IBuffer* value, IInspectable** operation) = 0;
  // The ABI has no overloading, so this variant has its own name and slot, right after
  // WriteValueAsync. Swapping the two would send three arguments to a method that takes two.
  virtual HRESULT STDMETHODCALLTYPE
  WriteValueWithOptionAsync(IBuffer* value, INT32 writeOption,
                            IAsyncOperation<types::GattCommunicationStatus>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable** operation) = 0;
  // Writes to the remote device, so the outcome arrives later as the operation's
  // GattCommunicationStatus, separate from the HRESULT of starting it.
  virtual HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      INT32 descriptorValue, IAsyncOperation<types::GattCommunicationStatus>** operation) = 0;
  // Registers a local handler; the peer sends notifications after the descriptor write above
  // enables them. Keep the token, since remove_ValueChanged identifies the registration by it and
  // not by the handler pointer.
  virtual HRESULT STDMETHODCALLTYPE add_ValueChanged(
      TypedEventHandler<types::GattCharacteristic, types::GattValueChangedEventArgs>* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) = 0;
};

struct IGattCharacteristicsResult : IInspectable {
  static constexpr Guid Iid = iids::IGattCharacteristicsResult;
  // Two levels of failure: the HRESULT covers the getter call itself, while the value written here
  // tells whether the exchange with the device succeeded. Check both before using the
  // characteristics.
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;  // GattCommunicationStatus
  virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  get_Characteristics(IVectorView<types::GattCharacteristic>** value) = 0;
};
template <>
struct AbiOf<types::GattCharacteristicsResult> {
  using Type = IGattCharacteristicsResult*;
};

// GattDeviceService's default interface; its calls go through IGattDeviceService3.
struct IGattDeviceService : IInspectable {
  // With no methods declared, this type serves for holding the reference and for QueryInterface. A
  // method added here would take slot 6, so it would have to be the first in the metadata.
  static constexpr Guid Iid = iids::IGattDeviceService;
};
template <>
struct AbiOf<types::GattDeviceService> {
  using Type = IGattDeviceService*;
};

// Slots count from 0 with six inherited, so get_DeviceAccessInformation is 6 and
// GetCharacteristicsForUuidWithCacheModeAsync is 14. The entries between hold those positions even
// where their operation type is left as IInspectable.
struct IGattDeviceService3 : IInspectable {
  static constexpr Guid Iid = iids::IGattDeviceService3;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Session(IGattSession** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SharingMode(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenAsync(INT32 sharingMode, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetCharacteristicsWithCacheModeAsync(INT32 cacheMode, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(GUID characteristicUuid,
                                                                   IInspectable** operation) = 0;
  // cacheMode: BluetoothCacheMode (Uncached 1).
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
      GUID characteristicUuid, INT32 cacheMode,
      IAsyncOperation<types::GattCharacteristicsResult>** operation) = 0;
};

struct IGattDeviceServicesResult : IInspectable {
  static constexpr Guid Iid = iids::IGattDeviceServicesResult;
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;  // GattCommunicationStatus
  virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) = 0;
  // GetAt on this view yields the default interface, IGattDeviceService, so a further
  // QueryInterface is needed to reach the lookup methods.
  virtual HRESULT STDMETHODCALLTYPE get_Services(IVectorView<types::GattDeviceService>** value) = 0;
};
template <>
struct AbiOf<types::GattDeviceServicesResult> {
  using Type = IGattDeviceServicesResult*;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop
