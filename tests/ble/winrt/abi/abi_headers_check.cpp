// Compiled, never run, by the CTest test winrt.abi_headers_compile with mingw-w64's compiler:
// the ABI declarations must build against mingw-w64's own headers with the project's warnings,
// every generic interface the backend uses must instantiate (each type argument has an ABI
// type), and the IIDs the ABI side sees are the ones the Linux unit tests check against widl.

#include "ble/winrt/abi/advertisement.h"
#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/abi/enumeration.h"
#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/abi/gatt.h"
#include "ble/winrt/abi/storage_streams.h"

namespace abi = quorvane::ble::winrt::abi;
namespace types = quorvane::ble::winrt::types;
using quorvane::ble::winrt::ParseGuid;

namespace {

constexpr bool SameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// One object of every generic instance, so that each is instantiated completely.
template <typename... Interfaces>
struct Instantiate {
  static constexpr size_t Size = (sizeof(Interfaces) + ...);
};

using Generics = Instantiate<
    abi::IAsyncOperation<types::BluetoothAdapter>,
    abi::AsyncOperationCompletedHandler<types::BluetoothAdapter>,
    abi::IAsyncOperation<types::Radio>, abi::AsyncOperationCompletedHandler<types::Radio>,
    abi::IAsyncOperation<types::RadioAccessStatus>,
    abi::AsyncOperationCompletedHandler<types::RadioAccessStatus>,
    abi::IAsyncOperation<types::BluetoothLEDevice>,
    abi::AsyncOperationCompletedHandler<types::BluetoothLEDevice>,
    abi::IAsyncOperation<types::DevicePairingResult>,
    abi::AsyncOperationCompletedHandler<types::DevicePairingResult>,
    abi::IAsyncOperation<types::GattSession>,
    abi::AsyncOperationCompletedHandler<types::GattSession>,
    abi::IAsyncOperation<types::GattDeviceServicesResult>,
    abi::AsyncOperationCompletedHandler<types::GattDeviceServicesResult>,
    abi::IAsyncOperation<types::GattCharacteristicsResult>,
    abi::AsyncOperationCompletedHandler<types::GattCharacteristicsResult>,
    abi::IAsyncOperation<types::GattCommunicationStatus>,
    abi::AsyncOperationCompletedHandler<types::GattCommunicationStatus>,
    abi::TypedEventHandler<types::BluetoothLEAdvertisementWatcher,
                           types::BluetoothLEAdvertisementReceivedEventArgs>,
    abi::TypedEventHandler<types::BluetoothLEAdvertisementWatcher,
                           types::BluetoothLEAdvertisementWatcherStoppedEventArgs>,
    abi::TypedEventHandler<types::BluetoothLEDevice, types::Inspectable>,
    abi::TypedEventHandler<types::DeviceInformationCustomPairing,
                           types::DevicePairingRequestedEventArgs>,
    abi::TypedEventHandler<types::GattCharacteristic, types::GattValueChangedEventArgs>,
    abi::IVectorView<types::GattDeviceService>, abi::IVectorView<types::GattCharacteristic>,
    abi::IVector<quorvane::ble::winrt::Guid>>;
static_assert(Generics::Size > 0);

// A COM object is one vtable pointer.
static_assert(sizeof(abi::IGattCharacteristic) == sizeof(void*));

static_assert(SameGuid(abi::IidOf<abi::IAsyncOperation<types::BluetoothLEDevice>>(),
                       abi::ToGuid(ParseGuid("375f9d67-74a2-5f91-a11d-169093718d41"))));
static_assert(SameGuid(abi::IidOf<abi::IBluetoothLEDevice>(),
                       abi::ToGuid(ParseGuid("b5ee2f7b-4ad8-4642-ac48-80a0b500e887"))));

}  // namespace

int main() {
  return 0;
}
