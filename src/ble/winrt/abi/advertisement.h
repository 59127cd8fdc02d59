/*
 * Lays out the COM vtables through which calls reach the system's Bluetooth LE scanner. A caller
 * adds its handlers to the watcher and then calls Start; a report reaches the Received handler as
 * event args, whose get_Advertisement leads on to the name and service UUIDs. Calls are made by
 * vtable position, so the order and signatures of the methods are the contract, and methods nobody
 * calls still have to hold their places. The AbiOf specialisations tell the generic handler
 * templates which interface pointer stands for each runtime class.
 */
#pragma once

// Windows.Devices.Bluetooth.Advertisement: the watcher and what it receives (see foundation.h for
// what these ABI headers are).

#include "ble/winrt/abi/foundation.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::abi {

// IUnknown and IInspectable take the first six slots, so get_Flags is slot 6, get_LocalName slot 8
// and get_ServiceUuids slot 10. Removing or reordering a method would make the later calls land on
// the wrong function.
struct IBluetoothLEAdvertisement : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEAdvertisement;
  virtual HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Flags(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LocalName(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ServiceUuids(IVector<Guid>** value) = 0;
};

struct IBluetoothLEAdvertisementReceivedEventArgs : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEAdvertisementReceivedEventArgs;
  virtual HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AdvertisementType(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* value) = 0;  // DateTime: one INT64
  // Hands over a reference that the caller must release, as COM out parameters do.
  virtual HRESULT STDMETHODCALLTYPE get_Advertisement(IBluetoothLEAdvertisement** value) = 0;
};
template <>
struct AbiOf<types::BluetoothLEAdvertisementReceivedEventArgs> {
  using Type = IBluetoothLEAdvertisementReceivedEventArgs*;
};

struct IBluetoothLEAdvertisementWatcherStoppedEventArgs : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEAdvertisementWatcherStoppedEventArgs;
  virtual HRESULT STDMETHODCALLTYPE get_Error(INT32* value) = 0;  // BluetoothError
};
template <>
struct AbiOf<types::BluetoothLEAdvertisementWatcherStoppedEventArgs> {
  using Type = IBluetoothLEAdvertisementWatcherStoppedEventArgs*;
};

// Declared ahead because AbiOf needs just a pointer to it, while the interface's own event methods
// name handlers typed by the same runtime class.
struct IBluetoothLEAdvertisementWatcher;
template <>
struct AbiOf<types::BluetoothLEAdvertisementWatcher> {
  using Type = IBluetoothLEAdvertisementWatcher*;
};

// Activated with RoActivateInstance (Windows.Devices.Bluetooth.Advertisement.
// BluetoothLEAdvertisementWatcher).
struct IBluetoothLEAdvertisementWatcher : IInspectable {
  static constexpr Guid Iid = iids::IBluetoothLEAdvertisementWatcher;
  // A TimeSpan crosses as one INT64 in units of 100 ns, so one second is 10,000,000.
  virtual HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(INT64* value) = 0;  // TimeSpan
  virtual HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ScanningMode(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ScanningMode(INT32 value) = 0;  // Active 1
  virtual HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // The token written here is the key that remove_Received needs to end this registration, so it
  // has to be kept as long as the handler is registered.
  virtual HRESULT STDMETHODCALLTYPE
  add_Received(TypedEventHandler<types::BluetoothLEAdvertisementWatcher,
                                 types::BluetoothLEAdvertisementReceivedEventArgs>* handler,
               EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_Stopped(TypedEventHandler<types::BluetoothLEAdvertisementWatcher,
                                types::BluetoothLEAdvertisementWatcherStoppedEventArgs>* handler,
              EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) = 0;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop
