/*
 * Keeps a local copy of the BlueZ object tree, from path to interface to properties, and answers
 * questions about it without a bus call. ApplyAdded, ApplyRemoved, ApplyChanged and Replace update
 * the copy under one mutex, compare each device's connection state before and after, and wake the
 * waiters. What they noticed goes back to the caller as Effects, to be acted on once the lock is
 * free. MirrorView reads the map without locking, so whoever makes one must hold the mutex for as
 * long as the view or a pointer from it is in use.
 */
#include "ble/bluez/object_mirror.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace quorvane::ble::bluez {

namespace {

bool IsBluezInterface(std::string_view interface) {
  // The final dot is part of the test, so a name such as "org.bluezfoo.X" does not pass. For a
  // name shorter than ten characters substr returns what there is, and the comparison fails.
  return interface.substr(0, 10) == "org.bluez.";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// hci0 < hci1 < hci10; anything unnumbered after them, by name.
std::pair<long, std::string> AdapterOrder(const std::string& path) {
  auto slash = path.rfind('/');
  std::string leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (leaf.size() > 3 && leaf.compare(0, 3, "hci") == 0 &&
      std::all_of(leaf.begin() + 3, leaf.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Comparing the number first puts hci2 before hci10, which plain text order would reverse. The
    // size test above ensures that stol gets at least one digit.
    return {std::stol(leaf.substr(3)), leaf};
  }
  return {-1, leaf};
}

// Device properties whose change means the device was received again.
constexpr std::string_view AdvertisedProperties[] = {"RSSI", "Name", "UUIDs", "ManufacturerData",
                                                     "ServiceData"};

// "/org/bluez/hci0/dev_X" gives "/org/bluez/hci0"; a path without a slash gives an empty string.
std::string ParentPath(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash));
}

// A device whose Connected is missing or not a bool counts as not connected. The result is a
// sorted set because Replace feeds it to set_symmetric_difference, which needs sorted input.
std::set<std::string> ConnectedDevices(const ObjectMap& objects) {
  std::set<std::string> connected;
  for (const auto& [path, interfaces] : objects) {
    auto device = interfaces.find(DeviceInterface);
    if (device == interfaces.end()) continue;
    auto it = device->second.find("Connected");
    if (it != device->second.end() && std::holds_alternative<bool>(it->second) &&
        std::get<bool>(it->second)) {
      connected.insert(path);
    }
  }
  return connected;
}

}  // namespace

// Accepts exactly six pairs of hex digits with colons between them, in either case, first pair
// most significant: "00:00:00:00:01:0A" gives 0x10A. Twelve digits fill 48 bits, so the value
// cannot overflow.
std::optional<uint64_t> ParseAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Colons belong at positions 2, 5, 8, 11 and 14, and nowhere else.
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

// --- MirrorView ---

const PropMap* MirrorView::Interface(std::string_view path, std::string_view interface) const {
  // The pointer returned leads into the map itself, so it must not be kept past the lock or across
  // an update. Null means that either the object or the interface is unknown.
  auto object = objects_.find(path);
  if (object == objects_.end()) return nullptr;
  auto props = object->second.find(interface);
  return props == object->second.end() ? nullptr : &props->second;
}

const PropValue* MirrorView::Property(std::string_view path, std::string_view interface,
                                      std::string_view name) const {
  const PropMap* props = Interface(path, interface);
  if (!props) return nullptr;
  auto it = props->find(name);
  return it == props->end() ? nullptr : &it->second;
}

std::optional<bool> MirrorView::Bool(std::string_view path, std::string_view interface,
                                     std::string_view name) const {
  const PropValue* value = Property(path, interface, name);
  // An absent property and one of another type both give nullopt, so the caller decides what
  // unknown means; the updates below take it as false.
  if (!value || !std::holds_alternative<bool>(*value)) return std::nullopt;
  return std::get<bool>(*value);
}

std::vector<std::string> MirrorView::Adapters() const {
  std::vector<std::string> adapters;
  for (const auto& [path, interfaces] : objects_) {
    if (interfaces.count(AdapterInterface)) adapters.push_back(path);
  }
  std::sort(adapters.begin(), adapters.end(), [](const std::string& a, const std::string& b) {
    return AdapterOrder(a) < AdapterOrder(b);
  });
  return adapters;
}

std::optional<DeviceInfo> MirrorView::Device(std::string_view path) const {
  const PropMap* props = Interface(path, DeviceInterface);
  if (!props) return std::nullopt;
  DeviceInfo info;
  info.Path = std::string(path);
  // The parent path is only a fallback: the loop below replaces it when the device has an Adapter
  // property.
  info.Adapter = ParentPath(path);
  // A property of an unexpected type matches no branch and leaves its field as it was, so one odd
  // value does not cost the rest of the device.
  for (const auto& [name, value] : *props) {
    if (name == "Address" && std::holds_alternative<std::string>(value)) {
      // Text that is not an address becomes 0 and does not fail the whole lookup.
      info.Address = ParseAddress(std::get<std::string>(value)).value_or(0);
    } else if (name == "Adapter" && std::holds_alternative<std::string>(value)) {
      info.Adapter = std::get<std::string>(value);
    } else if (name == "Name" && std::holds_alternative<std::string>(value)) {
      info.Name = std::get<std::string>(value);
    } else if (name == "UUIDs" && std::holds_alternative<std::vector<std::string>>(value)) {
      info.Uuids = std::get<std::vector<std::string>>(value);
    } else if (name == "RSSI" && std::holds_alternative<int64_t>(value)) {
      info.Rssi = static_cast<int16_t>(std::get<int64_t>(value));
    } else if (name == "Connected" && std::holds_alternative<bool>(value)) {
      info.Connected = std::get<bool>(value);
    } else if (name == "Paired" && std::holds_alternative<bool>(value)) {
      info.Paired = std::get<bool>(value);
    } else if (name == "ServicesResolved" && std::holds_alternative<bool>(value)) {
      info.ServicesResolved = std::get<bool>(value);
    }
  }
  return info;
}

std::optional<DeviceInfo> MirrorView::DeviceByAddress(uint64_t address,
                                                      std::string_view preferredAdapter) const {
  std::optional<DeviceInfo> found;
  for (const auto& [path, interfaces] : objects_) {
    if (!interfaces.count(DeviceInterface)) continue;
    auto info = Device(path);
    if (!info || info->Address != address) continue;
    // The same device can be known to several adapters, each with its own object. The preferred
    // adapter's object wins at once; otherwise the first match in map order is returned after the
    // whole map has been searched.
    if (info->Adapter == preferredAdapter) return info;
    if (!found) found = std::move(info);
  }
  return found;
}

std::vector<std::string> MirrorView::Children(std::string_view interface,
                                              std::string_view parentProperty,
                                              std::string_view parent,
                                              std::string_view uuid) const {
  std::vector<std::string> children;
  for (const auto& [path, interfaces] : objects_) {
    auto props = interfaces.find(interface);
    if (props == interfaces.end()) continue;
    auto owner = props->second.find(parentProperty);
    auto id = props->second.find("UUID");
    // An object that lacks either property cannot be matched and is passed over.
    if (owner == props->second.end() || id == props->second.end()) continue;
    if (!std::holds_alternative<std::string>(owner->second) ||
        !std::holds_alternative<std::string>(id->second)) {
      continue;
    }
    // The parent path must match exactly, while the UUID may differ in letter case.
    if (std::get<std::string>(owner->second) == parent &&
        EqualsIgnoringCase(std::get<std::string>(id->second), uuid)) {
      children.push_back(path);
    }
  }
  return children;
}

std::optional<uint16_t> MirrorView::DeviceMtu(std::string_view devicePath,
                                              std::string_view preferredUuid) const {
  std::optional<uint16_t> any;
  // The closing slash keeps a device path ending in "dev_1" from also matching objects below
  // "dev_10".
  std::string prefix = std::string(devicePath) + "/";
  // Paths are sorted, so everything below the device lies in one run: lower_bound finds its start
  // and the loop stops at the first path without the prefix.
  for (auto it = objects_.lower_bound(prefix);
       it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    auto props = it->second.find(CharacteristicInterface);
    if (props == it->second.end()) continue;
    auto mtu = props->second.find("MTU");
    if (mtu == props->second.end() || !std::holds_alternative<int64_t>(mtu->second)) continue;
    auto value = static_cast<uint16_t>(std::get<int64_t>(mtu->second));
    auto id = props->second.find("UUID");
    if (id != props->second.end() && std::holds_alternative<std::string>(id->second) &&
        EqualsIgnoringCase(std::get<std::string>(id->second), preferredUuid)) {
      return value;
    }
    // Remembered in case the preferred characteristic is absent or has no MTU. With no MTU
    // anywhere below the device the result is nullopt.
    if (!any) any = value;
  }
  return any;
}

// --- ObjectMirror ---

ObjectMirror::Effects ObjectMirror::ApplyAdded(const std::string& path, InterfaceMap interfaces) {
  Effects effects;
  std::lock_guard lock(mutex_);
  // Must be read before the merge below overwrites it; an object not yet known counts as not
  // connected.
  bool wasConnected = MirrorView(objects_).Bool(path, DeviceInterface, "Connected").value_or(false);
  bool deviceAdded = false;
  for (auto& [name, props] : interfaces) {
    if (!IsBluezInterface(name)) continue;
    if (name == DeviceInterface) deviceAdded = true;
    // Creates the entry even when props is empty, so the interface's presence is recorded.
    // Properties already stored but not named here keep their values.
    auto& target = objects_[path][name];
    for (auto& [key, value] : props) target[key] = std::move(value);
  }
  if (deviceAdded) {
    MirrorView view(objects_);
    auto info = view.Device(path);
    // Only a device with an RSSI is reported as received; one without it is merely known to BlueZ.
    if (info && info->Rssi) effects.Advertised.push_back(*info);
    // A new device that is already connected is reported, since it counted as not connected
    // before; a new unconnected one is not.
    if (info && info->Connected != wasConnected) effects.ConnectionChanged.push_back(path);
    if (info && wasConnected && !info->Connected) ++linkLosses_;
  }
  changed_.notify_all();
  return effects;
}

ObjectMirror::Effects ObjectMirror::ApplyRemoved(const std::string& path,
                                                 const std::vector<std::string>& interfaces) {
  Effects effects;
  std::lock_guard lock(mutex_);
  auto object = objects_.find(path);
  if (object == objects_.end()) return effects;
  bool wasConnected = MirrorView(objects_).Bool(path, DeviceInterface, "Connected").value_or(false);
  for (const auto& name : interfaces) object->second.erase(name);
  // An object goes with its last interface, so a path found in the map has at least one. The
  // iterator is invalid after this, which is why the state below is looked up by path again.
  if (object->second.empty()) objects_.erase(object);
  bool isConnected = MirrorView(objects_).Bool(path, DeviceInterface, "Connected").value_or(false);
  if (wasConnected != isConnected) effects.ConnectionChanged.push_back(path);
  // Removing the Device interface of a connected device counts as a lost link, just like Connected
  // turning false.
  if (wasConnected && !isConnected) ++linkLosses_;
  changed_.notify_all();
  return effects;
}

ObjectMirror::Effects ObjectMirror::ApplyChanged(const std::string& path,
                                                 const std::string& interface, PropMap changed,
                                                 const std::vector<std::string>& invalidated) {
  Effects effects;
  std::lock_guard lock(mutex_);
  auto object = objects_.find(path);
  // Properties of an object BlueZ has not announced (yet) are of no use without the rest.
  if (object == objects_.end()) return effects;
  auto props = object->second.find(interface);
  if (props == object->second.end()) return effects;

  bool wasConnected = false;
  bool advertised = false;
  if (interface == DeviceInterface) {
    wasConnected = MirrorView(objects_).Bool(path, DeviceInterface, "Connected").value_or(false);
    // Looks only at properties with new values; an invalidated one is no sign that the device was
    // received.
    for (std::string_view name : AdvertisedProperties) {
      if (changed.count(name)) advertised = true;
    }
  }
  for (auto& [key, value] : changed) props->second[key] = std::move(value);
  // Runs after the merge, so a property named in both lists ends up absent.
  for (const auto& key : invalidated) props->second.erase(key);

  if (interface == DeviceInterface) {
    auto info = MirrorView(objects_).Device(path);
    // The RSSI may be an older one still stored: a change of Name alone is reported as long as an
    // RSSI is known.
    if (info && advertised && info->Rssi) effects.Advertised.push_back(*info);
    if (info && info->Connected != wasConnected) effects.ConnectionChanged.push_back(path);
    if (info && wasConnected && !info->Connected) ++linkLosses_;
  }
  changed_.notify_all();
  return effects;
}

ObjectMirror::Effects ObjectMirror::Replace(ObjectMap objects) {
  Effects effects;
  // The filter works on the call's own copy, so it runs before the lock is taken and does not hold
  // up readers. Since erase returns the next element, the loops must not advance by themselves.
  for (auto it = objects.begin(); it != objects.end();) {
    for (auto iface = it->second.begin(); iface != it->second.end();) {
      iface = IsBluezInterface(iface->first) ? std::next(iface) : it->second.erase(iface);
    }
    it = it->second.empty() ? objects.erase(it) : std::next(it);
  }
  std::lock_guard lock(mutex_);
  std::set<std::string> before = ConnectedDevices(objects_);
  std::set<std::string> after = ConnectedDevices(objects);
  // Yields the devices found in exactly one set: with A and B connected before, and B and C after,
  // A and C are reported.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::back_inserter(effects.ConnectionChanged));
  // Counts only the devices that dropped out, which is A alone in that example. Both sets must be
  // built before the map is replaced.
  for (const auto& device : before) linkLosses_ += after.count(device) == 0;
  objects_ = std::move(objects);
  changed_.notify_all();
  return effects;
}

bool ObjectMirror::WaitFor(const std::function<bool(const MirrorView&)>& pred,
                           std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  while (true) {
    // The condition is tested before the flags, so one that already holds succeeds even after
    // Abandon or Interrupt. It runs under the lock and must not call back into the mirror, which
    // would lock again.
    if (pred(MirrorView(objects_))) return true;
    if (abandoned_ || interrupted_) return false;
    // Any update wakes this wait, whether or not it concerns the condition, so the loop tests
    // again each time.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A last look, because the awaited change may have come in just as the time ran out.
      return pred(MirrorView(objects_));
    }
  }
}

void ObjectMirror::Abandon() {
  std::lock_guard lock(mutex_);
  // Set under the lock, so a waiter cannot miss it between testing the flag and starting to wait.
  abandoned_ = true;
  changed_.notify_all();
}

void ObjectMirror::Interrupt() {
  std::lock_guard lock(mutex_);
  // Ends a wait in the same way as Abandon, with false unless the condition holds by then.
  interrupted_ = true;
  changed_.notify_all();
}

}  // namespace quorvane::ble::bluez
