/*
 * Turns C++ tag types into WinRT signature strings and hashes those strings into IIDs. The tags
 * hold no data: SignatureOf picks a branch by exact type or by tag base and reads the static
 * members. For a generic instance it goes through GenericArguments, which calls SignatureOf again
 * for each argument and puts the results behind the generic's Piid. IidOf hands the finished
 * string to ParameterizedIid. Every character counts in the hash, so a misspelt name or a wrong
 * default interface still compiles but gives a different IID.
 */
#pragma once

// Descriptions of the Windows Runtime types that appear as type arguments of the generic
// interfaces the WinRT backend uses: runtime classes (full name and default interface), enums,
// fundamental types, and the generic instances themselves. SignatureOf<T>() gives a type's WinRT
// signature and IidOf<T>() a generic instance's IID, both at compile time. The ABI declarations
// (abi/foundation.h) take these descriptions as their template arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "ble/winrt/ids/guid.h"
#include "ble/winrt/ids/interface_ids.h"
#include "ble/winrt/ids/type_signature.h"

namespace quorvane::ble::winrt::types {

// A runtime class, named by its full metadata name, whose signature names its default interface.
struct RuntimeClassType {};
// An enumeration with a 32-bit underlying type.
struct EnumType {};

// HSTRING and IInspectable as type arguments.
struct String {};
// Its signature is the fixed text cinterface(IInspectable), not an IID in braces, so it needs no
// Guid member here.
struct Inspectable {};

// Windows.Devices.Radios
struct Radio : RuntimeClassType {
  // Goes into the signature byte for byte, so case and namespace must match the metadata name
  // exactly.
  static constexpr std::string_view Name = "Windows.Devices.Radios.Radio";
  // Written in braces after the name, which makes the class's signature
  // rc(Windows.Devices.Radios.Radio;{IID of IRadio}).
  static constexpr Guid DefaultInterface = iids::IRadio;
};
struct RadioAccessStatus : EnumType {
  static constexpr std::string_view Name = "Windows.Devices.Radios.RadioAccessStatus";
  // Part of the hashed text: the signature is enum(Windows.Devices.Radios.RadioAccessStatus;i4),
  // and u4 in place of i4 would change the IID of each generic instance over this enum.
  static constexpr std::string_view Underlying = signature::Int32;
};

// Windows.Devices.Bluetooth
struct BluetoothAdapter : RuntimeClassType {
  static constexpr std::string_view Name = "Windows.Devices.Bluetooth.BluetoothAdapter";
  static constexpr Guid DefaultInterface = iids::IBluetoothAdapter;
};
struct BluetoothLEDevice : RuntimeClassType {
  static constexpr std::string_view Name = "Windows.Devices.Bluetooth.BluetoothLEDevice";
  static constexpr Guid DefaultInterface = iids::IBluetoothLEDevice;
};

// Windows.Devices.Bluetooth.Advertisement
struct BluetoothLEAdvertisementWatcher : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
  static constexpr Guid DefaultInterface = iids::IBluetoothLEAdvertisementWatcher;
};
struct BluetoothLEAdvertisementReceivedEventArgs : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs";
  static constexpr Guid DefaultInterface = iids::IBluetoothLEAdvertisementReceivedEventArgs;
};
// Differs from the received arguments in both name and interface, so
// TypedEventHandler<BluetoothLEAdvertisementWatcher, ...> has one IID with these arguments and
// another with those.
struct BluetoothLEAdvertisementWatcherStoppedEventArgs : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcherStoppedEventArgs";
  static constexpr Guid DefaultInterface = iids::IBluetoothLEAdvertisementWatcherStoppedEventArgs;
};

// Windows.Devices.Enumeration
struct DeviceInformationCustomPairing : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Enumeration.DeviceInformationCustomPairing";
  static constexpr Guid DefaultInterface = iids::IDeviceInformationCustomPairing;
};
struct DevicePairingRequestedEventArgs : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Enumeration.DevicePairingRequestedEventArgs";
  static constexpr Guid DefaultInterface = iids::IDevicePairingRequestedEventArgs;
};
struct DevicePairingResult : RuntimeClassType {
  static constexpr std::string_view Name = "Windows.Devices.Enumeration.DevicePairingResult";
  static constexpr Guid DefaultInterface = iids::IDevicePairingResult;
};

// Windows.Devices.Bluetooth.GenericAttributeProfile
struct GattSession : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";
  static constexpr Guid DefaultInterface = iids::IGattSession;
};
struct GattDeviceService : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService";
  static constexpr Guid DefaultInterface = iids::IGattDeviceService;
};
struct GattDeviceServicesResult : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult";
  static constexpr Guid DefaultInterface = iids::IGattDeviceServicesResult;
};
struct GattCharacteristic : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic";
  static constexpr Guid DefaultInterface = iids::IGattCharacteristic;
};
struct GattCharacteristicsResult : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult";
  static constexpr Guid DefaultInterface = iids::IGattCharacteristicsResult;
};
struct GattValueChangedEventArgs : RuntimeClassType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs";
  static constexpr Guid DefaultInterface = iids::IGattValueChangedEventArgs;
};
struct GattCommunicationStatus : EnumType {
  static constexpr std::string_view Name =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus";
  static constexpr std::string_view Underlying = signature::Int32;
};

// Generic instances (they are type arguments too: IAsyncOperation<IVectorView<T>>).
template <typename TResult>
struct IAsyncOperation {
  // Identifies the generic interface itself, not an instance. It is the same for each TResult and
  // opens the signature; the arguments after it tell the instances apart.
  static constexpr Guid Piid = piids::IAsyncOperation;
};
// Takes the same TResult as the operation it completes, but its own Piid keeps the two IIDs apart.
template <typename TResult>
struct AsyncOperationCompletedHandler {
  static constexpr Guid Piid = piids::AsyncOperationCompletedHandler;
};
// The parameter order is the order in the signature, so swapping sender and result gives another
// IID.
template <typename TSender, typename TResult>
struct TypedEventHandler {
  static constexpr Guid Piid = piids::TypedEventHandler;
};
template <typename T>
struct IVectorView {
  static constexpr Guid Piid = piids::IVectorView;
};
template <typename T>
struct IVector {
  static constexpr Guid Piid = piids::IVector;
};

// Declared ahead because the two templates need each other: GenericArguments::Signature calls
// SignatureOf for each argument, and SignatureOf calls back for generic instances.
template <typename T>
constexpr std::string SignatureOf();

namespace types_detail {
// Chosen for a type that is not an instance of a template over types; its false value is what
// triggers the static_assert in SignatureOf.
template <typename T>
struct GenericArguments : std::false_type {};
// Matches by shape alone, any class template whose parameters are all types, so a generic added
// above needs only a Piid and no specialization.
template <template <typename...> class Generic, typename... Arguments>
struct GenericArguments<Generic<Arguments...>> : std::true_type {
  static constexpr std::string Signature() {
    // The pack expands in declaration order. IVectorView<GattDeviceService> gives
    // pinterface({piid};rc(full name;{default IID})), and IAsyncOperation over that puts the whole
    // text in as its single argument.
    return signature::Pinterface(Generic<Arguments...>::Piid, {SignatureOf<Arguments>()...});
  }
};
}  // namespace types_detail

template <typename T>
constexpr std::string SignatureOf() {
  // These comparisons are exact: a const or reference form of a listed type matches none of them.
  // A further fundamental type needs a branch of its own.
  if constexpr (std::is_same_v<T, bool>)
    return std::string(signature::Boolean);
  else if constexpr (std::is_same_v<T, uint8_t>)
    return std::string(signature::UInt8);
  else if constexpr (std::is_same_v<T, int16_t>)
    return std::string(signature::Int16);
  else if constexpr (std::is_same_v<T, uint16_t>)
    return std::string(signature::UInt16);
  else if constexpr (std::is_same_v<T, int32_t>)
    return std::string(signature::Int32);
  else if constexpr (std::is_same_v<T, uint32_t>)
    return std::string(signature::UInt32);
  else if constexpr (std::is_same_v<T, int64_t>)
    return std::string(signature::Int64);
  else if constexpr (std::is_same_v<T, uint64_t>)
    return std::string(signature::UInt64);
  else if constexpr (std::is_same_v<T, float>)
    return std::string(signature::Single);
  else if constexpr (std::is_same_v<T, double>)
    return std::string(signature::Double);
  else if constexpr (std::is_same_v<T, Guid>)
    return std::string(signature::GuidType);
  else if constexpr (std::is_same_v<T, String>)
    return std::string(signature::String);
  else if constexpr (std::is_same_v<T, Inspectable>)
    return std::string(signature::Inspectable);
  else if constexpr (std::is_base_of_v<RuntimeClassType, T>) {
    return signature::RuntimeClass(T::Name, T::DefaultInterface);
  } else if constexpr (std::is_base_of_v<EnumType, T>) {
    return signature::Enum(T::Name, T::Underlying);
  } else {
    // The condition depends on T, so it is evaluated only for types that reach this branch, and an
    // unsupported type stops the build here with a readable message.
    static_assert(types_detail::GenericArguments<T>::value, "no WinRT signature for this type");
    return types_detail::GenericArguments<T>::Signature();
  }
}

// The IID of a generic instance, e.g. IidOf<IAsyncOperation<BluetoothLEDevice>>().
template <typename Instance>
constexpr Guid IidOf() {
  // Only the Guid leaves the constant evaluation. The string may allocate, and such memory must be
  // freed before the evaluation ends, so a constexpr variable can hold this result but in general
  // not SignatureOf's. Instance must be generic: IidOf<Radio>() would hash the rc(...) text
  // instead of giving iids::IRadio.
  return ParameterizedIid(SignatureOf<Instance>());
}

}  // namespace quorvane::ble::winrt::types
