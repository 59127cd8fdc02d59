#pragma once

// A copy of BlueZ's object tree (adapters, devices, GATT services and characteristics) kept
// current from its ObjectManager and PropertiesChanged signals. The loop thread writes it; any
// thread reads it. Values are plain C++ values, converted from D-Bus variants on the loop thread,
// so nothing of a D-Bus message is shared between threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::ble::bluez {

inline constexpr char AdapterInterface[] = "org.bluez.Adapter1";
inline constexpr char DeviceInterface[] = "org.bluez.Device1";
inline constexpr char ServiceInterface[] = "org.bluez.GattService1";
inline constexpr char CharacteristicInterface[] = "org.bluez.GattCharacteristic1";

// One property value; integers of every width are widened, object paths are strings.
using PropValue = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>,
                               std::vector<uint8_t>>;
using PropMap = std::map<std::string, PropValue, std::less<>>;
using InterfaceMap = std::map<std::string, PropMap, std::less<>>;
using ObjectMap = std::map<std::string, InterfaceMap, std::less<>>;

// "AA:BB:CC:DD:EE:FF" as a 48-bit number; nullopt when malformed.
std::optional<uint64_t> ParseAddress(std::string_view text);

// What a device looks like at one moment.
struct DeviceInfo {
  std::string Path;
  std::string Adapter;
  uint64_t Address = 0;
  std::string Name;  // empty when BlueZ knows none
  std::vector<std::string> Uuids;
  std::optional<int16_t> Rssi;  // present while the device is being received
  bool Connected = false;
  bool Paired = false;
  bool ServicesResolved = false;
};

// Read access to the tree, valid while the mirror's lock is held.
class MirrorView {
 public:
  explicit MirrorView(const ObjectMap& objects) : objects_(objects) {}

  const PropMap* Interface(std::string_view path, std::string_view interface) const;
  const PropValue* Property(std::string_view path, std::string_view interface,
                            std::string_view name) const;
  std::optional<bool> Bool(std::string_view path, std::string_view interface,
                           std::string_view name) const;

  // Adapter paths, lowest hciN first.
  std::vector<std::string> Adapters() const;
  std::optional<DeviceInfo> Device(std::string_view path) const;
  // The device with that address; one under preferredAdapter wins over others.
  std::optional<DeviceInfo> DeviceByAddress(uint64_t address,
                                            std::string_view preferredAdapter) const;
  // Objects with the interface whose parentProperty is parent and whose UUID equals uuid
  // (case-insensitive), in path order.
  std::vector<std::string> Children(std::string_view interface, std::string_view parentProperty,
                                    std::string_view parent, std::string_view uuid) const;
  // The ATT MTU of the device's link as its characteristics report it, preferring the
  // characteristic with preferredUuid.
  std::optional<uint16_t> DeviceMtu(std::string_view devicePath,
                                    std::string_view preferredUuid) const;

 private:
  const ObjectMap& objects_;
};

class ObjectMirror {
 public:
  // What one update means for the event thread.
  struct Effects {
    std::vector<DeviceInfo> Advertised;          // devices received (appeared or re-reported)
    std::vector<std::string> ConnectionChanged;  // device paths whose Connected changed
  };

  Effects ApplyAdded(const std::string& path, InterfaceMap interfaces);
  Effects ApplyRemoved(const std::string& path, const std::vector<std::string>& interfaces);
  Effects ApplyChanged(const std::string& path, const std::string& interface, PropMap changed,
                       const std::vector<std::string>& invalidated);
  // Replaces the whole tree (a fresh GetManagedObjects, or empty when BlueZ left the bus).
  Effects Replace(ObjectMap objects);

  template <typename F>
  auto Read(F&& reader) const {
    std::lock_guard lock(mutex_);
    return reader(MirrorView(objects_));
  }

  // How many times a device's link went down (Connected true to false, or a connected device
  // removed) since the mirror was made, in the order BlueZ reported it.
  uint64_t LinkLosses() const {
    std::lock_guard lock(mutex_);
    return linkLosses_;
  }

  // Waits until pred(view) holds, the deadline passes, or Abandon() or Interrupt() was called;
  // true when pred holds.
  bool WaitFor(const std::function<bool(const MirrorView&)>& pred,
               std::chrono::steady_clock::time_point deadline) const;
  // Wakes every waiter for good (the connection is gone).
  void Abandon();
  // Wakes every waiter and makes later waits return at once (the bridge is stopping); the
  // mirror itself stays current.
  void Interrupt();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ObjectMap objects_;
  uint64_t linkLosses_ = 0;
  bool abandoned_ = false;
  bool interrupted_ = false;
};

}  // namespace quorvane::ble::bluez
