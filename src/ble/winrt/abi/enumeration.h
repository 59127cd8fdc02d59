/*
 * Lays out the COM vtables that lead from a device's information to custom pairing. The path is
 * IDeviceInformation, IDeviceInformation2, get_Pairing, IDeviceInformationPairing2 and get_Custom,
 * with a QueryInterface at each step between numbered interfaces. On the custom pairing object the
 * PairingRequested handler has to be added before a Pair call starts, since it is the handler that
 * accepts the ceremony. The outcome then arrives as the operation's IDevicePairingResult.
 */
#pragma once

// Windows.Devices.Enumeration: device information and custom pairing (see foundation.h for what
// these ABI headers are). Enumerations cross as their 32-bit values: DevicePairingKinds is a
// flags type (unsigned), the others signed.

#include "ble/winrt/abi/foundation.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::abi {

struct IDevicePairingResult : IInspectable {
  static constexpr Guid Iid = iids::IDevicePairingResult;
  // Pairing can fail while the operation itself succeeds, so this status has to be read as well as
  // the HRESULTs.
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;  // DevicePairingResultStatus
};
template <>
struct AbiOf<types::DevicePairingResult> {
  using Type = IDevicePairingResult*;
};

struct IDevicePairingRequestedEventArgs : IInspectable {
  static constexpr Guid Iid = iids::IDevicePairingRequestedEventArgs;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceInformation(IInspectable** value) = 0;
  // The one kind chosen for this ceremony, out of those offered in the Pair call.
  virtual HRESULT STDMETHODCALLTYPE get_PairingKind(UINT32* kind) = 0;  // DevicePairingKinds
  virtual HRESULT STDMETHODCALLTYPE get_Pin(HSTRING* pin) = 0;
  virtual HRESULT STDMETHODCALLTYPE Accept() = 0;
  // For the kind where the user supplies the PIN; the other kinds are accepted with Accept.
  // Returning without either call leaves the pairing unaccepted.
  virtual HRESULT STDMETHODCALLTYPE AcceptWithPin(HSTRING pin) = 0;
  // Taking a deferral keeps the request open after the handler returns, until the deferral is
  // completed, so the answer can come later from another thread.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(IDeferral** deferral) = 0;
};
template <>
struct AbiOf<types::DevicePairingRequestedEventArgs> {
  using Type = IDevicePairingRequestedEventArgs*;
};

struct IDeviceInformationCustomPairing;
template <>
struct AbiOf<types::DeviceInformationCustomPairing> {
  using Type = IDeviceInformationCustomPairing*;
};

struct IDeviceInformationCustomPairing : IInspectable {
  static constexpr Guid Iid = iids::IDeviceInformationCustomPairing;
  // The kinds are bits to be combined: ConfirmOnly (1) with ProvidePin (4) is passed as 5.
  virtual HRESULT STDMETHODCALLTYPE
  PairAsync(UINT32 kinds, IAsyncOperation<types::DevicePairingResult>** operation) = 0;
  // kinds: DevicePairingKinds; minProtectionLevel: DevicePairingProtectionLevel.
  virtual HRESULT STDMETHODCALLTYPE
  PairWithProtectionLevelAsync(UINT32 kinds, INT32 minProtectionLevel,
                               IAsyncOperation<types::DevicePairingResult>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE PairWithProtectionLevelAndSettingsAsync(
      UINT32 kinds, INT32 minProtectionLevel, IInspectable* settings,
      IAsyncOperation<types::DevicePairingResult>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_PairingRequested(TypedEventHandler<types::DeviceInformationCustomPairing,
                                         types::DevicePairingRequestedEventArgs>* handler,
                       EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PairingRequested(EventRegistrationToken token) = 0;
};

struct IDeviceInformationPairing : IInspectable {
  static constexpr Guid Iid = iids::IDeviceInformationPairing;
  // The declaration can end here because slots after the last one called do not shift those before
  // it.
  virtual HRESULT STDMETHODCALLTYPE get_IsPaired(boolean* value) = 0;
};

// Reached by QueryInterface from IDeviceInformationPairing.
struct IDeviceInformationPairing2 : IInspectable {
  static constexpr Guid Iid = iids::IDeviceInformationPairing2;
  virtual HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Custom(IDeviceInformationCustomPairing** value) = 0;
};

// DeviceInformation's default interface; the backend only passes it on to QueryInterface.
struct IDeviceInformation : IInspectable {
  // No methods of its own are declared, so only the inherited slots, QueryInterface among them,
  // can be called through this type.
  static constexpr Guid Iid = iids::IDeviceInformation;
};

// Reached by QueryInterface from IDeviceInformation.
struct IDeviceInformation2 : IInspectable {
  static constexpr Guid Iid = iids::IDeviceInformation2;
  virtual HRESULT STDMETHODCALLTYPE get_Kind(INT32* value) = 0;
  // Returns the first pairing interface; the custom pairing object is reached by querying that for
  // IDeviceInformationPairing2.
  virtual HRESULT STDMETHODCALLTYPE get_Pairing(IDeviceInformationPairing** value) = 0;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop
