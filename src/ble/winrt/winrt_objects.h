#pragma once

// Windows only: the WinRT backend's objects behind the platform seam, each wrapping one runtime
// object (a counted reference) and the backend's shared WinrtRuntime. Made by the platform and
// by each other; the link code sees only src/ble/platform.h.

#include <memory>
#include <utility>
#include <vector>

#include "ble/platform.h"
#include "ble/uuid.h"
#include "ble/winrt/abi/advertisement.h"
#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/abi/gatt.h"
#include "ble/winrt/runtime/com_ptr.h"
#include "ble/winrt/winrt_runtime.h"

namespace quorvane::ble::winrt {

// Runtime class names, as activation asks for them.
inline constexpr char BluetoothAdapterClass[] = "Windows.Devices.Bluetooth.BluetoothAdapter";
inline constexpr char BluetoothLEDeviceClass[] = "Windows.Devices.Bluetooth.BluetoothLEDevice";
inline constexpr char BluetoothDeviceIdClass[] = "Windows.Devices.Bluetooth.BluetoothDeviceId";
inline constexpr char AdvertisementWatcherClass[] =
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
inline constexpr char GattSessionClass[] =
    "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";

// A new advertisement watcher (activated from its default constructor).
std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeWatcher(const RuntimePtr& runtime);
std::shared_ptr<BluetoothLEDevice> WrapDevice(const RuntimePtr& runtime,
                                              ComPtr<abi::IBluetoothLEDevice> device);
std::shared_ptr<GattSession> WrapSession(const RuntimePtr& runtime,
                                         ComPtr<abi::IGattSession> session);
std::shared_ptr<GattDeviceService> WrapService(const RuntimePtr& runtime,
                                               ComPtr<abi::IGattDeviceService> service);

// Bluetooth UUIDs (text byte order) as the runtime's GUIDs and back.
inline GUID ToGuid(const Uuid& uuid) {
  return abi::ToGuid(FromBytes(uuid.Bytes));
}
inline Uuid FromGuid(const GUID& guid) {
  Guid plain{guid.Data1, guid.Data2, guid.Data3, {}};
  for (int i = 0; i < 8; ++i) plain.Data4[i] = guid.Data4[i];
  return Uuid{ToBytes(plain)};
}

// The items of a vector view whose items are objects, each with a reference of its own.
template <typename T>
auto ItemsOf(abi::IVectorView<T>* view) {
  std::vector<ComPtr<std::remove_pointer_t<abi::AbiType<T>>>> items;
  if (view == nullptr) return items;
  UINT32 size = 0;
  Check(view->get_Size(&size));
  items.reserve(size);
  for (UINT32 i = 0; i < size; ++i) {
    items.emplace_back();
    Check(view->GetAt(i, items.back().Put()));
  }
  return items;
}

// A GATT lookup's result (the services of a device, the characteristics of a service): its
// status, and when that is Success the non-null objects of the view `getView` reads, each
// wrapped by `wrap` into `objects`. Any other status carries no objects.
template <typename Result, typename T, typename Object, typename Wrap>
GattCommunicationStatus ReadGattLookup(
    const ComPtr<Result>& result,
    HRESULT (STDMETHODCALLTYPE Result::*getView)(abi::IVectorView<T>**),
    std::vector<Object>& objects, Wrap wrap) {
  if (!result) ThrowHresult(E_POINTER);
  INT32 status = 0;
  Check(result->get_Status(&status));
  const auto outcome = static_cast<GattCommunicationStatus>(status);
  if (outcome != GattCommunicationStatus::Success) return outcome;
  ComPtr<abi::IVectorView<T>> view;
  Check((result.Get()->*getView)(view.Put()));
  for (auto& item : ItemsOf(view.Get())) {
    if (item) objects.push_back(wrap(std::move(item)));
  }
  return outcome;
}

}  // namespace quorvane::ble::winrt
