#pragma once

// The platform objects of the BlueZ backend. Each holds the shared bus and the D-Bus object path
// of what it stands for; state is read from the bus's mirror, actions are BlueZ method calls.

#include <memory>
#include <string>

#include "ble/bluez/bluez_bus.h"
#include "ble/platform.h"

namespace quorvane::ble::bluez {

std::shared_ptr<BluetoothAdapter> MakeAdapter(std::shared_ptr<BluezBus> bus, std::string path);
std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeWatcher(std::shared_ptr<BluezBus> bus);
std::shared_ptr<BluetoothLEDevice> MakeDevice(std::shared_ptr<BluezBus> bus,
                                              const DeviceInfo& info);
std::shared_ptr<GattSession> MakeSession(std::shared_ptr<BluezBus> bus, std::string devicePath);
std::shared_ptr<GattDeviceService> MakeService(std::shared_ptr<BluezBus> bus, std::string path);
std::shared_ptr<GattCharacteristic> MakeCharacteristic(std::shared_ptr<BluezBus> bus,
                                                       std::string path);

// Blocking. Connects the device and waits until BlueZ has resolved its services; returns at once
// when that is so already. Throws PlatformError, also when the services are not resolved in
// time.
void ConnectDevice(BluezBus& bus, const std::string& devicePath);

}  // namespace quorvane::ble::bluez
