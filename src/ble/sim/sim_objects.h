#pragma once

// The simulated platform's objects (adapter, radio, watcher, device, pairing, session, service,
// characteristic). Each holds the world it lives in, so an object the link code keeps longer
// than the platform stays safe to call (its deliveries simply stop). sim_watcher.cpp holds the
// adapter, radio and watcher, sim_device.cpp the device and its pairing, sim_gatt.cpp the
// session, service and characteristic.

#include <memory>

#include "ble/sim/sim_world.h"

namespace quorvane::ble::sim {

std::shared_ptr<BluetoothAdapter> MakeSimAdapter(std::shared_ptr<SimWorld> world);
std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeSimWatcher(std::shared_ptr<SimWorld> world);
std::shared_ptr<BluetoothLEDevice> MakeSimDevice(std::shared_ptr<SimWorld> world, size_t gadget);
std::shared_ptr<GattSession> MakeSimSession(std::shared_ptr<SimWorld> world, size_t gadget);
// A device's GATT service (the device makes it, sim_gatt.cpp holds it).
std::shared_ptr<GattDeviceService> MakeSimService(std::shared_ptr<SimWorld> world,
                                                  std::shared_ptr<DeviceState> device);

}  // namespace quorvane::ble::sim
