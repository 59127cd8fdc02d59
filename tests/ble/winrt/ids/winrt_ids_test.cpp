// The WinRT identifiers of src/ble/winrt checked against widl: the build compiles the project's
// own IDL (winrt_types.idl) with mingw-w64's widl and turns the IIDs it generated into
// widl_iids.h. widl computes the generic instances' IIDs with its own code, so these tests catch
// a fault in the signature or SHA-1 code, a wrong runtime class name or default interface, and a
// slip in either transcription of an interface IID (the C++ table or the IDL).

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ble/winrt/ids/guid.h"
#include "ble/winrt/ids/interface_ids.h"
#include "ble/winrt/ids/runtime_types.h"
#include "widl_iids.h"

namespace quorvane::ble::winrt {
namespace {

// Finds an IID by the exact name widl gave it, with a linear search that stops at the first match.
// An empty result means that the name is absent, which lets the caller report a misspelt or
// ungenerated name differently from a wrong IID.
std::optional<Guid> WidlIid(std::string_view name) {
  for (const auto& entry : widl::Iids) {
    if (entry.name == name) return entry.iid;
  }
  // An all-zero GUID in place of nullopt would show up as an ordinary mismatch and hide that the
  // name itself was not found.
  return std::nullopt;
}

// One row of a table: the name under which widl's IID is looked up, and the IID the C++ code has
// for the same type. The name is a view that does not own its text; the rows below use string
// literals, which outlive the test.
struct Expected {
  std::string_view widlName;
  Guid iid;
};

// Checks the rows one by one with non-fatal failures, so a single run reports every wrong row and
// not just the first. That helps to find the cause: one bad row suggests a slip in one identifier,
// while many bad generic rows suggest a fault in the shared signature or hash code.
void ExpectAllMatchWidl(std::initializer_list<Expected> table) {
  for (const auto& row : table) {
    const auto widlIid = WidlIid(row.widlName);
    if (!widlIid) {
      ADD_FAILURE() << "widl generated no IID named " << row.widlName;
      // Needed because ADD_FAILURE does not leave the function, and reading the empty optional
      // below would be undefined behaviour.
      continue;
    }
    // The name is added to the message because all rows share this line, so the line number in a
    // failure would not tell them apart.
    EXPECT_EQ(row.iid, *widlIid) << row.widlName;
  }
}

// Compares interface IIDs that were written down by hand on both sides, so no signature or hash is
// involved. A failure here means that the C++ table and the IDL disagree, and does not say which
// of them is wrong. Look at this test before the generic one below, since an interface's IID can
// be part of a generic instance's signature.
TEST(WinRtInterfaceIds, MatchTheIdlAsWidlCompilesIt) {
  // The names follow the C form of the full type name, with a C before each part after the first:
  // __x_Windows_CFoundation_CIClosable is Windows.Foundation.IClosable. IAsyncInfo stands under
  // its bare name. Only the rows listed are compared, so an interface added to the C++ table needs
  // an entry in the IDL and a row here before this test covers it.
  ExpectAllMatchWidl({
      {"IAsyncInfo", iids::IAsyncInfo},
      {"__x_Windows_CFoundation_CIClosable", iids::IClosable},
      {"__x_Windows_CFoundation_CIDeferral", iids::IDeferral},
      {"__x_Windows_CStorage_CStreams_CIBuffer", iids::IBuffer},
      {"__x_Windows_CStorage_CStreams_CIBufferByteAccess", iids::IBufferByteAccess},
      {"__x_Windows_CStorage_CStreams_CIDataReader", iids::IDataReader},
      {"__x_Windows_CStorage_CStreams_CIDataReaderStatics", iids::IDataReaderStatics},
      {"__x_Windows_CStorage_CStreams_CIDataWriter", iids::IDataWriter},
      {"__x_Windows_CDevices_CRadios_CIRadio", iids::IRadio},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothAdapter", iids::IBluetoothAdapter},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothAdapterStatics", iids::IBluetoothAdapterStatics},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothDeviceId", iids::IBluetoothDeviceId},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothDeviceIdStatics",
       iids::IBluetoothDeviceIdStatics},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothLEDevice", iids::IBluetoothLEDevice},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothLEDevice2", iids::IBluetoothLEDevice2},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothLEDevice3", iids::IBluetoothLEDevice3},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothLEDevice4", iids::IBluetoothLEDevice4},
      {"__x_Windows_CDevices_CBluetooth_CIBluetoothLEDeviceStatics",
       iids::IBluetoothLEDeviceStatics},
      {"__x_Windows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisement",
       iids::IBluetoothLEAdvertisement},
      {"__x_Windows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisementReceivedEventArgs",
       iids::IBluetoothLEAdvertisementReceivedEventArgs},
      {"__x_Windows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisementWatcher",
       iids::IBluetoothLEAdvertisementWatcher},
      {"__x_Windows_CDevices_CBluetooth_CAdvertisement_"
       "CIBluetoothLEAdvertisementWatcherStoppedEventArgs",
       iids::IBluetoothLEAdvertisementWatcherStoppedEventArgs},
      {"__x_Windows_CDevices_CEnumeration_CIDeviceInformation", iids::IDeviceInformation},
      {"__x_Windows_CDevices_CEnumeration_CIDeviceInformation2", iids::IDeviceInformation2},
      {"__x_Windows_CDevices_CEnumeration_CIDeviceInformationCustomPairing",
       iids::IDeviceInformationCustomPairing},
      {"__x_Windows_CDevices_CEnumeration_CIDeviceInformationPairing",
       iids::IDeviceInformationPairing},
      {"__x_Windows_CDevices_CEnumeration_CIDeviceInformationPairing2",
       iids::IDeviceInformationPairing2},
      {"__x_Windows_CDevices_CEnumeration_CIDevicePairingRequestedEventArgs",
       iids::IDevicePairingRequestedEventArgs},
      {"__x_Windows_CDevices_CEnumeration_CIDevicePairingResult", iids::IDevicePairingResult},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattCharacteristic",
       iids::IGattCharacteristic},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattCharacteristicsResult",
       iids::IGattCharacteristicsResult},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattDeviceService",
       iids::IGattDeviceService},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattDeviceService3",
       iids::IGattDeviceService3},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattDeviceServicesResult",
       iids::IGattDeviceServicesResult},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattSession",
       iids::IGattSession},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattSessionStatics",
       iids::IGattSessionStatics},
      {"__x_Windows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattValueChangedEventArgs",
       iids::IGattValueChangedEventArgs},
  });
}

// Here the C++ side computes the IIDs: IidOf builds the signature of the instance and hashes it,
// and widl does the same with its own code. For a runtime class the signature contains the class
// name and the IID of its default interface, so a wrong choice of default interface shows up here
// even when every interface IID in the test above is right.
TEST(WinRtGenericInstanceIds, MatchWhatWidlComputes) {
  using namespace types;
  // A name gives the generic, the number of its arguments and then the arguments:
  // __FIAsyncOperation_1_Windows__CDevices__CRadios__CRadio is IAsyncOperation<Radio>, and a typed
  // event handler has _2_ with the sender first. The enums appear by their bare names, such as
  // RadioAccessStatus. Where an operation and its completed handler both have a row, they share
  // the argument: if both fail, suspect the argument's signature; if one fails, suspect that
  // generic's own IID.
  ExpectAllMatchWidl({
      {"__FIAsyncOperation_1_Windows__CDevices__CBluetooth__CBluetoothAdapter",
       IidOf<IAsyncOperation<BluetoothAdapter>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CBluetooth__CBluetoothAdapter",
       IidOf<AsyncOperationCompletedHandler<BluetoothAdapter>>()},
      {"__FIAsyncOperation_1_Windows__CDevices__CRadios__CRadio", IidOf<IAsyncOperation<Radio>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CRadios__CRadio",
       IidOf<AsyncOperationCompletedHandler<Radio>>()},
      {"__FIAsyncOperation_1_RadioAccessStatus", IidOf<IAsyncOperation<RadioAccessStatus>>()},
      {"__FIAsyncOperationCompletedHandler_1_RadioAccessStatus",
       IidOf<AsyncOperationCompletedHandler<RadioAccessStatus>>()},
      {"__FIAsyncOperation_1_Windows__CDevices__CBluetooth__CBluetoothLEDevice",
       IidOf<IAsyncOperation<BluetoothLEDevice>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CBluetooth__CBluetoothLEDevice",
       IidOf<AsyncOperationCompletedHandler<BluetoothLEDevice>>()},
      {"__FIAsyncOperation_1_Windows__CDevices__CEnumeration__CDevicePairingResult",
       IidOf<IAsyncOperation<DevicePairingResult>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CEnumeration__CDevicePairingResult",
       IidOf<AsyncOperationCompletedHandler<DevicePairingResult>>()},
      {"__FIAsyncOperation_1_Windows__CDevices__CBluetooth__CGenericAttributeProfile__CGattSession",
       IidOf<IAsyncOperation<GattSession>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CBluetooth__"
       "CGenericAttributeProfile__CGattSession",
       IidOf<AsyncOperationCompletedHandler<GattSession>>()},
      {"__FIAsyncOperation_1_Windows__CDevices__CBluetooth__CGenericAttributeProfile__"
       "CGattDeviceServicesResult",
       IidOf<IAsyncOperation<GattDeviceServicesResult>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CBluetooth__"
       "CGenericAttributeProfile__CGattDeviceServicesResult",
       IidOf<AsyncOperationCompletedHandler<GattDeviceServicesResult>>()},
      {"__FIAsyncOperation_1_Windows__CDevices__CBluetooth__CGenericAttributeProfile__"
       "CGattCharacteristicsResult",
       IidOf<IAsyncOperation<GattCharacteristicsResult>>()},
      {"__FIAsyncOperationCompletedHandler_1_Windows__CDevices__CBluetooth__"
       "CGenericAttributeProfile__CGattCharacteristicsResult",
       IidOf<AsyncOperationCompletedHandler<GattCharacteristicsResult>>()},
      {"__FIAsyncOperation_1_GattCommunicationStatus",
       IidOf<IAsyncOperation<GattCommunicationStatus>>()},
      {"__FIAsyncOperationCompletedHandler_1_GattCommunicationStatus",
       IidOf<AsyncOperationCompletedHandler<GattCommunicationStatus>>()},
      {"__FIAsyncOperation_1_boolean", IidOf<IAsyncOperation<bool>>()},
      {"__FITypedEventHandler_2_Windows__CDevices__CBluetooth__CAdvertisement__"
       "CBluetoothLEAdvertisementWatcher_Windows__CDevices__CBluetooth__CAdvertisement__"
       "CBluetoothLEAdvertisementReceivedEventArgs",
       IidOf<TypedEventHandler<BluetoothLEAdvertisementWatcher,
                               BluetoothLEAdvertisementReceivedEventArgs>>()},
      {"__FITypedEventHandler_2_Windows__CDevices__CBluetooth__CAdvertisement__"
       "CBluetoothLEAdvertisementWatcher_Windows__CDevices__CBluetooth__CAdvertisement__"
       "CBluetoothLEAdvertisementWatcherStoppedEventArgs",
       IidOf<TypedEventHandler<BluetoothLEAdvertisementWatcher,
                               BluetoothLEAdvertisementWatcherStoppedEventArgs>>()},
      {"__FITypedEventHandler_2_Windows__CDevices__CEnumeration__CDeviceInformationCustomPairing_"
       "Windows__CDevices__CEnumeration__CDevicePairingRequestedEventArgs",
       IidOf<TypedEventHandler<DeviceInformationCustomPairing, DevicePairingRequestedEventArgs>>()},
      {"__FITypedEventHandler_2_Windows__CDevices__CBluetooth__CGenericAttributeProfile__"
       "CGattCharacteristic_Windows__CDevices__CBluetooth__CGenericAttributeProfile__"
       "CGattValueChangedEventArgs",
       IidOf<TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>>()},
      {"__FIVectorView_1_Windows__CDevices__CBluetooth__CGenericAttributeProfile__"
       "CGattDeviceService",
       IidOf<IVectorView<GattDeviceService>>()},
      {"__FIVectorView_1_Windows__CDevices__CBluetooth__CGenericAttributeProfile__"
       "CGattCharacteristic",
       IidOf<IVectorView<GattCharacteristic>>()},
      {"__FIVectorView_1_HSTRING", IidOf<IVectorView<String>>()},
      {"__FIVector_1_HSTRING", IidOf<IVector<String>>()},
  });
}

// widl 7.0 writes IInspectable as a type argument by its IID, not as cinterface(IInspectable), so
// the connection-status handler is checked against the value the Windows SDK headers carry.
TEST(WinRtGenericInstanceIds, WriteInspectableArgumentsAsCinterface) {
  using namespace types;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two. The order of those arguments counts as well: the signature lists the sender
  // before the event's arguments, so swapping them gives a different IID.
  EXPECT_EQ((IidOf<TypedEventHandler<BluetoothLEDevice, Inspectable>>()),
            ParseGuid("a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d"));
}

// widl writes a struct's fields into a signature where WinRT has "g16" for Guid, so IVector<Guid>
// (the advertisement's service UUIDs) is checked against its signature and widl's IVector only.
TEST(WinRtGenericInstanceIds, WriteGuidArgumentsAsG16) {
  using namespace types;
  // Compares the text first, because a failure here shows which part of the signature is wrong,
  // which a differing hash cannot. The IID in braces is that of the generic IVector, the same one
  // that goes into the IVector<String> row checked against widl above, so what this line adds is
  // the g16 for the argument.
  EXPECT_EQ(SignatureOf<IVector<Guid>>(), "pinterface({913337e9-11a1-4345-a3a2-4e7f956e222d};g16)");
  // Together with the line above this shows that IidOf hashes exactly that signature. Both sides
  // use the project's own hash code, so a fault in the hash would not show here; the comparisons
  // with widl's values cover that.
  EXPECT_EQ(IidOf<IVector<Guid>>(),
            ParameterizedIid("pinterface({913337e9-11a1-4345-a3a2-4e7f956e222d};g16)"));
}

}  // namespace
}  // namespace quorvane::ble::winrt
