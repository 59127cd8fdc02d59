#pragma once

// The IIDs of the Windows Runtime interfaces the WinRT backend calls, and the GUIDs of the
// generic types whose instances it uses. Public facts of the Windows metadata, written out here
// so that the ABI declarations (abi/*.h) and the Linux tests share one table; a unit test checks
// every entry against what widl makes of the project's own IDL (tests/ble/winrt/ids/winrt_types.idl).

#include "ble/winrt/ids/guid.h"

namespace quorvane::ble::winrt {

// Interfaces, by their metadata names (namespace in the comment above each group).
namespace iids {
// COM and Windows.Foundation
inline constexpr Guid IAsyncInfo = ParseGuid("00000036-0000-0000-c000-000000000046");
inline constexpr Guid IClosable = ParseGuid("30d5a829-7fa4-4026-83bb-d75bae4ea99e");
inline constexpr Guid IDeferral = ParseGuid("d6269732-3b7f-46a7-b40b-4fdca2a2c693");

// Windows.Storage.Streams (IBufferByteAccess is the COM interface Windows.Storage.Streams
// buffers expose for their bytes)
inline constexpr Guid IBuffer = ParseGuid("905a0fe0-bc53-11df-8c49-001e4fc686da");
inline constexpr Guid IBufferByteAccess = ParseGuid("905a0fef-bc53-11df-8c49-001e4fc686da");
inline constexpr Guid IDataReader = ParseGuid("e2b50029-b4c1-4314-a4b8-fb813a2f275e");
inline constexpr Guid IDataReaderStatics = ParseGuid("11fcbfc8-f93a-471b-b121-f379e349313c");
inline constexpr Guid IDataWriter = ParseGuid("64b89265-d341-4922-b38a-dd4af8808c4e");

// Windows.Devices.Radios
inline constexpr Guid IRadio = ParseGuid("252118df-b33e-416a-875f-1cf38ae2d83e");

// Windows.Devices.Bluetooth
inline constexpr Guid IBluetoothAdapter = ParseGuid("7974f04c-5f7a-4a34-9225-a855f84b1a8b");
inline constexpr Guid IBluetoothAdapterStatics = ParseGuid("8b02fb6a-ac4c-4741-8661-8eab7d17ea9f");
inline constexpr Guid IBluetoothDeviceId = ParseGuid("c17949af-57c1-4642-bcce-e6c06b20ae76");
inline constexpr Guid IBluetoothDeviceIdStatics = ParseGuid("a7884e67-3efb-4f31-bbc2-810e09977404");
inline constexpr Guid IBluetoothLEDevice = ParseGuid("b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
inline constexpr Guid IBluetoothLEDevice2 = ParseGuid("26f062b3-7aee-4d31-baba-b1b9775f5916");
inline constexpr Guid IBluetoothLEDevice3 = ParseGuid("aee9e493-44ac-40dc-af33-b2c13c01ca46");
inline constexpr Guid IBluetoothLEDevice4 = ParseGuid("2b605031-2248-4b2f-acf0-7cee36fc5870");
inline constexpr Guid IBluetoothLEDeviceStatics = ParseGuid("c8cf1a19-f0b6-4bf0-8689-41303de2d9f4");

// Windows.Devices.Bluetooth.Advertisement
inline constexpr Guid IBluetoothLEAdvertisement = ParseGuid("066fb2b7-33d1-4e7d-8367-cf81d0f79653");
inline constexpr Guid IBluetoothLEAdvertisementReceivedEventArgs =
    ParseGuid("27987ddf-e596-41be-8d43-9e6731d4a913");
inline constexpr Guid IBluetoothLEAdvertisementWatcher =
    ParseGuid("a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
inline constexpr Guid IBluetoothLEAdvertisementWatcherStoppedEventArgs =
    ParseGuid("dd40f84d-e7b9-43e3-9c04-0685d085fd8c");

// Windows.Devices.Enumeration
inline constexpr Guid IDeviceInformation = ParseGuid("aba0fb95-4398-489d-8e44-e6130927011f");
inline constexpr Guid IDeviceInformation2 = ParseGuid("f156a638-7997-48d9-a10c-269d46533f48");
inline constexpr Guid IDeviceInformationCustomPairing =
    ParseGuid("85138c02-4ee6-4914-8370-107a39144c0e");
inline constexpr Guid IDeviceInformationPairing = ParseGuid("2c4769f5-f684-40d5-8469-e8dbaab70485");
inline constexpr Guid IDeviceInformationPairing2 =
    ParseGuid("f68612fd-0aee-4328-85cc-1c742bb1790d");
inline constexpr Guid IDevicePairingRequestedEventArgs =
    ParseGuid("f717fc56-de6b-487f-8376-0180aca69963");
inline constexpr Guid IDevicePairingResult = ParseGuid("072b02bf-dd95-4025-9b37-de51adba37b7");

// Windows.Devices.Bluetooth.GenericAttributeProfile
inline constexpr Guid IGattCharacteristic = ParseGuid("59cb50c1-5934-4f68-a198-eb864fa44e6b");
inline constexpr Guid IGattCharacteristicsResult =
    ParseGuid("1194945c-b257-4f3e-9db7-f68bc9a9aef2");
inline constexpr Guid IGattDeviceService = ParseGuid("ac7b7c05-b33c-47cf-990f-6b8f5577df71");
inline constexpr Guid IGattDeviceService3 = ParseGuid("b293a950-0c53-437c-a9b3-5c3210c6e569");
inline constexpr Guid IGattDeviceServicesResult = ParseGuid("171dd3ee-016d-419d-838a-576cf475a3d8");
inline constexpr Guid IGattSession = ParseGuid("d23b5143-e04e-4c24-999c-9c256f9856b1");
inline constexpr Guid IGattSessionStatics = ParseGuid("2e65b95c-539f-4db7-82a8-73bdbbf73ebf");
inline constexpr Guid IGattValueChangedEventArgs =
    ParseGuid("d21bdb54-06e3-4ed8-a263-acfac8ba7313");
}  // namespace iids

// The generic types' own GUIDs, from which their instances' IIDs are computed.
namespace piids {
// Windows.Foundation
inline constexpr Guid IAsyncOperation = ParseGuid("9fc2b0bb-e446-44e2-aa61-9cab8f636af2");
inline constexpr Guid AsyncOperationCompletedHandler =
    ParseGuid("fcdcf02c-e5d8-4478-915a-4d90b74b83a5");
inline constexpr Guid TypedEventHandler = ParseGuid("9de1c534-6ae1-11e0-84e1-18a905bcc53f");
// Windows.Foundation.Collections
inline constexpr Guid IVectorView = ParseGuid("bbe1fa4c-b0e3-4583-baef-1f1b2e483e56");
inline constexpr Guid IVector = ParseGuid("913337e9-11a1-4345-a3a2-4e7f956e222d");
}  // namespace piids

}  // namespace quorvane::ble::winrt
