#pragma once

// Windows only: the fake Bluetooth classes registered on a fake runtime, as a machine with one
// adapter would have them, and the WinRT backend made on it through its one factory function.
// A test adds the gadgets it needs (AddDevice, AddUart).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/uuid.h"
#include "ble/winrt/fake_buffers.h"
#include "ble/winrt/fake_device.h"
#include "ble/winrt/fake_radio.h"
#include "ble/winrt/fake_watcher.h"
#include "ble/winrt/runtime/buffers.h"
#include "ble/winrt/winrt_objects.h"
#include "ble/winrt/winrt_platform.h"

namespace quorvane::ble::winrt::fake {

class FakeBluetooth {
 public:
  explicit FakeBluetooth(FakeRuntime& runtime) : runtime_(runtime) {
    radio = runtime.Make<FakeRadio>(runtime, 1);
    adapters = runtime.Make<FakeAdapterStatics>(runtime);
    adapters->adapter = runtime.Make<FakeAdapter>(runtime, radio);
    devices = runtime.Make<FakeDeviceStatics>(runtime);
    sessions = runtime.Make<FakeSessionStatics>(runtime);
    readers = runtime.Make<FakeDataReaderStatics>(runtime);
    runtime.RegisterClass(BluetoothAdapterClass,
                          AsInspectable<abi::IBluetoothAdapterStatics>(adapters));
    runtime.RegisterClass(BluetoothLEDeviceClass,
                          AsInspectable<abi::IBluetoothLEDeviceStatics>(devices));
    runtime.RegisterClass(BluetoothDeviceIdClass, AsInspectable<abi::IBluetoothDeviceIdStatics>(
                                                      runtime.Make<FakeDeviceIdStatics>(runtime)));
    runtime.RegisterClass(GattSessionClass, AsInspectable<abi::IGattSessionStatics>(sessions));
    runtime.RegisterClass(DataReaderClass, AsInspectable<abi::IDataReaderStatics>(readers));
    runtime.RegisterClass(
        DataWriterClass, AsInspectable<IActivationFactory>(runtime.Make<FakeClassFactory>([this] {
          return AsInspectable<abi::IDataWriter>(runtime_.Make<FakeDataWriter>(runtime_));
        })));
    runtime.RegisterClass(AdvertisementWatcherClass,
                          AsInspectable<IActivationFactory>(runtime.Make<FakeClassFactory>([this] {
                            auto watcher = runtime_.Make<FakeWatcher>(runtime_);
                            std::lock_guard lock(mutex_);
                            watcher->onStart = onWatcherStart;
                            watchers_.push_back(watcher);
                            return AsInspectable<abi::IBluetoothLEAdvertisementWatcher>(watcher);
                          })));
  }

  // The backend on this machine, through the factory the program uses too.
  std::unique_ptr<Platform> MakePlatform() {
    return CreateWinrtPlatform(runtime_.ActivationSource());
  }

  // A gadget the runtime knows by its address, with a session of the given PDU size.
  ComPtr<FakeDevice> AddDevice(uint64_t address, const std::string& name,
                               uint16_t maxPduSize = 247) {
    auto device = runtime_.Make<FakeDevice>(runtime_, address, name);
    devices->devices[address] = device;
    sessions->sessions[device->Id()] = runtime_.Make<FakeSession>(maxPduSize);
    return device;
  }
  // The UART service with characteristic 6E400002 of the given properties.
  ComPtr<FakeCharacteristic> AddUart(const ComPtr<FakeDevice>& device, uint32_t properties) {
    auto service = runtime_.Make<FakeService>(runtime_);
    service->uuid = ToGuid(UartServiceUuid);
    auto characteristic =
        runtime_.Make<FakeCharacteristic>(runtime_, ToGuid(UartCharacteristicUuid), properties);
    service->characteristics.push_back(characteristic);
    device->services.push_back(service);
    return characteristic;
  }
  ComPtr<FakeSession> SessionOf(const ComPtr<FakeDevice>& device) {
    return sessions->sessions.at(device->Id());
  }
  // The watchers the backend activated, in order.
  ComPtr<FakeWatcher> Watcher(size_t index) {
    std::lock_guard lock(mutex_);
    return index < watchers_.size() ? watchers_[index] : ComPtr<FakeWatcher>();
  }

  // Given to each watcher the backend activates from now on (FakeWatcher::onStart).
  std::function<void(FakeWatcher&)> onWatcherStart;

  ComPtr<FakeRadio> radio;
  ComPtr<FakeAdapterStatics> adapters;
  ComPtr<FakeDeviceStatics> devices;
  ComPtr<FakeSessionStatics> sessions;
  ComPtr<FakeDataReaderStatics> readers;

 private:
  FakeRuntime& runtime_;
  std::mutex mutex_;
  std::vector<ComPtr<FakeWatcher>> watchers_;
};

}  // namespace quorvane::ble::winrt::fake
