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
struct Inspectable {};

// Windows.Devices.Radios
struct Radio : RuntimeClassType {
  static constexpr std::string_view kName = "Windows.Devices.Radios.Radio";
  static constexpr Guid kDefaultInterface = iids::IRadio;
};
struct RadioAccessStatus : EnumType {
  static constexpr std::string_view kName = "Windows.Devices.Radios.RadioAccessStatus";
  static constexpr std::string_view kUnderlying = signature::kInt32;
};

// Windows.Devices.Bluetooth
struct BluetoothAdapter : RuntimeClassType {
  static constexpr std::string_view kName = "Windows.Devices.Bluetooth.BluetoothAdapter";
  static constexpr Guid kDefaultInterface = iids::IBluetoothAdapter;
};
struct BluetoothLEDevice : RuntimeClassType {
  static constexpr std::string_view kName = "Windows.Devices.Bluetooth.BluetoothLEDevice";
  static constexpr Guid kDefaultInterface = iids::IBluetoothLEDevice;
};

// Windows.Devices.Bluetooth.Advertisement
struct BluetoothLEAdvertisementWatcher : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
  static constexpr Guid kDefaultInterface = iids::IBluetoothLEAdvertisementWatcher;
};
struct BluetoothLEAdvertisementReceivedEventArgs : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs";
  static constexpr Guid kDefaultInterface = iids::IBluetoothLEAdvertisementReceivedEventArgs;
};
struct BluetoothLEAdvertisementWatcherStoppedEventArgs : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcherStoppedEventArgs";
  static constexpr Guid kDefaultInterface = iids::IBluetoothLEAdvertisementWatcherStoppedEventArgs;
};

// Windows.Devices.Enumeration
struct DeviceInformationCustomPairing : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Enumeration.DeviceInformationCustomPairing";
  static constexpr Guid kDefaultInterface = iids::IDeviceInformationCustomPairing;
};
struct DevicePairingRequestedEventArgs : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Enumeration.DevicePairingRequestedEventArgs";
  static constexpr Guid kDefaultInterface = iids::IDevicePairingRequestedEventArgs;
};
struct DevicePairingResult : RuntimeClassType {
  static constexpr std::string_view kName = "Windows.Devices.Enumeration.DevicePairingResult";
  static constexpr Guid kDefaultInterface = iids::IDevicePairingResult;
};

// Windows.Devices.Bluetooth.GenericAttributeProfile
struct GattSession : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";
  static constexpr Guid kDefaultInterface = iids::IGattSession;
};
struct GattDeviceService : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService";
  static constexpr Guid kDefaultInterface = iids::IGattDeviceService;
};
struct GattDeviceServicesResult : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult";
  static constexpr Guid kDefaultInterface = iids::IGattDeviceServicesResult;
};
struct GattCharacteristic : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic";
  static constexpr Guid kDefaultInterface = iids::IGattCharacteristic;
};
struct GattCharacteristicsResult : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult";
  static constexpr Guid kDefaultInterface = iids::IGattCharacteristicsResult;
};
struct GattValueChangedEventArgs : RuntimeClassType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs";
  static constexpr Guid kDefaultInterface = iids::IGattValueChangedEventArgs;
};
struct GattCommunicationStatus : EnumType {
  static constexpr std::string_view kName =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus";
  static constexpr std::string_view kUnderlying = signature::kInt32;
};

// Generic instances (they are type arguments too: IAsyncOperation<IVectorView<T>>).
template <typename TResult>
struct IAsyncOperation {
  static constexpr Guid kPiid = piids::IAsyncOperation;
};
template <typename TResult>
struct AsyncOperationCompletedHandler {
  static constexpr Guid kPiid = piids::AsyncOperationCompletedHandler;
};
template <typename TSender, typename TResult>
struct TypedEventHandler {
  static constexpr Guid kPiid = piids::TypedEventHandler;
};
template <typename T>
struct IVectorView {
  static constexpr Guid kPiid = piids::IVectorView;
};
template <typename T>
struct IVector {
  static constexpr Guid kPiid = piids::IVector;
};

template <typename T>
constexpr std::string SignatureOf();

namespace types_detail {
template <typename T>
struct GenericArguments : std::false_type {};
template <template <typename...> class Generic, typename... Arguments>
struct GenericArguments<Generic<Arguments...>> : std::true_type {
  static constexpr std::string Signature() {
    return signature::Pinterface(Generic<Arguments...>::kPiid, {SignatureOf<Arguments>()...});
  }
};
}  // namespace types_detail

template <typename T>
constexpr std::string SignatureOf() {
  if constexpr (std::is_same_v<T, bool>)
    return std::string(signature::kBoolean);
  else if constexpr (std::is_same_v<T, uint8_t>)
    return std::string(signature::kUInt8);
  else if constexpr (std::is_same_v<T, int16_t>)
    return std::string(signature::kInt16);
  else if constexpr (std::is_same_v<T, uint16_t>)
    return std::string(signature::kUInt16);
  else if constexpr (std::is_same_v<T, int32_t>)
    return std::string(signature::kInt32);
  else if constexpr (std::is_same_v<T, uint32_t>)
    return std::string(signature::kUInt32);
  else if constexpr (std::is_same_v<T, int64_t>)
    return std::string(signature::kInt64);
  else if constexpr (std::is_same_v<T, uint64_t>)
    return std::string(signature::kUInt64);
  else if constexpr (std::is_same_v<T, float>)
    return std::string(signature::kSingle);
  else if constexpr (std::is_same_v<T, double>)
    return std::string(signature::kDouble);
  else if constexpr (std::is_same_v<T, Guid>)
    return std::string(signature::kGuid);
  else if constexpr (std::is_same_v<T, String>)
    return std::string(signature::kString);
  else if constexpr (std::is_same_v<T, Inspectable>)
    return std::string(signature::kInspectable);
  else if constexpr (std::is_base_of_v<RuntimeClassType, T>) {
    return signature::RuntimeClass(T::kName, T::kDefaultInterface);
  } else if constexpr (std::is_base_of_v<EnumType, T>) {
    return signature::Enum(T::kName, T::kUnderlying);
  } else {
    static_assert(types_detail::GenericArguments<T>::value, "no WinRT signature for this type");
    return types_detail::GenericArguments<T>::Signature();
  }
}

// The IID of a generic instance, e.g. IidOf<IAsyncOperation<BluetoothLEDevice>>().
template <typename Instance>
constexpr Guid IidOf() {
  return ParameterizedIid(SignatureOf<Instance>());
}

}  // namespace quorvane::ble::winrt::types
