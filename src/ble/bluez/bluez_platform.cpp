// Entry points, adapter, radio and advertisement watcher of the BlueZ backend.
#include "ble/bluez/bluez_platform.h"

#include <mutex>

#include "ble/bluez/bluez_objects.h"
#include "ble/bluez/dbus_error.h"
#include "ble/bluez/handler_list.h"

namespace quorvane::ble::bluez {

namespace {

[[noreturn]] void ThrowStopping() {
  ThrowBackendError(ErrorCodes::Cancelled, "The bridge is stopping");
}

// What keeps BlueZ's objects from the bridge, read from the failed GetManagedObjects.
std::string CauseOfSnapshotFailure(const BluezBus::SnapshotFailure& failure) {
  const std::string said = DescribeDBusError(failure.Name, failure.Message);
  if (failure.Name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      failure.Name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "BlueZ (bluetoothd) is not running: start the Bluetooth service (systemctl start "
           "bluetooth).";
  }
  if (failure.Name == "org.freedesktop.DBus.Error.AccessDenied") {
    return "The system bus's policy refuses this user access to BlueZ (" + said +
           "): run the bridge as a user the policy lets call org.bluez (root, or a member of "
           "the group it names, usually bluetooth).";
  }
  if (IsDBusTimeout(failure.Name)) {
    return "BlueZ (bluetoothd) does not answer (" + said +
           "): restart the Bluetooth service (systemctl restart bluetooth).";
  }
  return "BlueZ cannot be asked for its adapters (" + said + ").";
}

std::string DefaultAdapter(const BluezBus& bus) {
  auto adapters = bus.Mirror().Read([](const MirrorView& view) { return view.Adapters(); });
  return adapters.empty() ? std::string() : adapters.front();
}

class BluezRadio final : public Radio {
 public:
  BluezRadio(std::shared_ptr<BluezBus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  RadioState State() override {
    auto powered = bus_->Mirror().Read(
        [&](const MirrorView& view) { return view.Bool(path_, AdapterInterface, "Powered"); });
    if (!powered) ThrowBackendError(ErrorCodes::NotFound, "The Bluetooth adapter is gone");
    return *powered ? RadioState::On : RadioState::Off;
  }

  // BlueZ answers the Set once the adapter has changed its power.
  void SetState(RadioState state) override {
    if (state != RadioState::On && state != RadioState::Off) return;
    bus_->SetProperty(path_, AdapterInterface, "Powered", sdbus::Variant(state == RadioState::On));
  }

 private:
  std::shared_ptr<BluezBus> bus_;
  std::string path_;
};

class BluezAdapter final : public BluetoothAdapter {
 public:
  BluezAdapter(std::shared_ptr<BluezBus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  std::shared_ptr<Radio> GetRadio() override { return std::make_shared<BluezRadio>(bus_, path_); }

 private:
  std::shared_ptr<BluezBus> bus_;
  std::string path_;
};

// Each Device1 that appears, or whose RSSI, name, UUIDs or advertised data change, while the
// watcher runs is one received advertisement. Devices BlueZ remembers from before that do not
// advertise during the window are not seen.
class BluezWatcher final : public BluetoothLEAdvertisementWatcher, public BusListener {
 public:
  explicit BluezWatcher(std::shared_ptr<BluezBus> bus) : bus_(std::move(bus)) {}
  ~BluezWatcher() override { Stop(); }

  // BlueZ scans LE actively during discovery (scan responses arrive); passive scanning exists
  // only in its experimental monitor API, so both modes scan actively.
  void SetScanningMode(BluetoothLEScanningMode) override {}

  EventRegistration AddReceived(AdvertisementReceivedHandler handler) override {
    return handlers_.Add(std::move(handler));
  }

  void Start() override {
    std::lock_guard lock(mutex_);
    if (started_) return;
    std::string adapter = DefaultAdapter(*bus_);
    if (adapter.empty() && bus_->Sync()) adapter = DefaultAdapter(*bus_);
    if (adapter.empty()) ThrowBackendError(ErrorCodes::NotFound, "No Bluetooth adapter");
    {
      std::lock_guard adapterLock(adapterMutex_);
      adapter_ = adapter;
    }
    bus_->WatcherStarted();
    handlers_.Open();
    try {
      // Without a filter BlueZ signals only RSSI changes of 8 dBm or more, and DuplicateData
      // (false by default in 5.66) makes it report every advertisement. Filter, discovery
      // session and stop all belong to this one connection.
      std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                   {"DuplicateData", sdbus::Variant(true)}};
      bus_->Call(
          adapter_, AdapterInterface, "SetDiscoveryFilter",
          [&](sdbus::MethodCall& call) { call << filter; }, bus_->Timeouts().Call);
      try {
        bus_->Call(adapter_, AdapterInterface, "StartDiscovery", nullptr, bus_->Timeouts().Call);
      } catch (const PlatformError& error) {
        // This connection's discovery session runs already.
        if (error.Code() != CodeForDBusError("org.bluez.Error.InProgress")) throw;
      }
    } catch (...) {
      handlers_.ShutAndWait();
      bus_->WatcherStopped();
      throw;
    }
    started_ = true;
  }

  void Stop() override {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    started_ = false;
    handlers_.ShutAndWait();
    bus_->WatcherStopped();
    try {
      bus_->Call(adapter_, AdapterInterface, "StopDiscovery", nullptr, bus_->Timeouts().Call);
    } catch (const PlatformError&) {
      // The session is gone already (bluetoothd restarted, adapter removed).
    }
  }

  void OnAdvertisement(const DeviceInfo& device) override {
    {
      std::lock_guard adapterLock(adapterMutex_);
      if (device.Adapter != adapter_ || !device.Rssi) return;
    }
    AdvertisementReceivedEventArgs args;
    args.LocalName = device.Name;
    for (const auto& text : device.Uuids) {
      if (auto uuid = Uuid::Parse(text)) args.ServiceUuids.push_back(*uuid);
    }
    args.BluetoothAddress = device.Address;
    args.RawSignalStrengthInDBm = *device.Rssi;
    handlers_.Deliver(args);
  }

 private:
  std::shared_ptr<BluezBus> bus_;
  std::mutex mutex_;
  bool started_ = false;
  std::mutex adapterMutex_;
  std::string adapter_;
  HandlerList<const AdvertisementReceivedEventArgs&> handlers_{false};
};

class BluezPlatform final : public Platform {
 public:
  explicit BluezPlatform(BluezTimeouts timeouts) : timeouts_(timeouts) {}
  // Gives back what the bridge holds in BlueZ: the agent's registration (links and
  // subscriptions were released by their objects' Close), then the connection's threads.
  ~BluezPlatform() override {
    std::lock_guard lock(mutex_);
    if (!bus_) return;
    bus_->UnregisterAgent();
    bus_->Shutdown();
  }

  // Without an adapter, NoAdapterCause says why when BlueZ could not be asked.
  std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() override {
    std::shared_ptr<BluezBus> bus;
    try {
      bus = Bus();
    } catch (const PlatformError& error) {
      if (error.Code() == ErrorCodes::Cancelled) throw;
      // No system bus: no adapter either.
      SetNoAdapterCause("The system D-Bus cannot be reached (" + ErrorText(error) +
                        "): start it (dbus), or let the bridge reach it (a service's sandbox "
                        "may hide /run/dbus; DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus).");
      return nullptr;
    }
    if (!bus->Sync()) {
      if (bus->Cancelled()) ThrowStopping();
      auto failure = bus->LastSnapshotFailure();
      SetNoAdapterCause(failure ? CauseOfSnapshotFailure(*failure)
                                : "BlueZ (bluetoothd) does not answer: restart the Bluetooth "
                                  "service (systemctl restart bluetooth).");
      return nullptr;
    }
    SetNoAdapterCause({});
    std::string adapter = DefaultAdapter(*bus);
    if (adapter.empty()) return nullptr;
    try {
      // Again on every attempt: a restarted bluetoothd has forgotten the agent. Pairing
      // registers it once more and reports a failure there.
      bus->RegisterAgent();
    } catch (const PlatformError&) {
    }
    return MakeAdapter(bus, adapter);
  }

  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    return MakeWatcher(Bus());
  }

  std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t address) override {
    auto bus = Bus();
    auto lookUp = [&] {
      return bus->Mirror().Read([&](const MirrorView& view) {
        auto adapters = view.Adapters();
        return view.DeviceByAddress(address, adapters.empty() ? "" : adapters.front());
      });
    };
    auto device = lookUp();
    // The mirror follows BlueZ's signals; one that is still on its way is not missed.
    if (!device && bus->Sync()) device = lookUp();
    if (!device) return nullptr;
    return MakeDevice(bus, *device);
  }

  std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(const std::string& deviceId) override {
    auto bus = Bus();
    bool known = bus->Mirror().Read([&](const MirrorView& view) {
      return view.Interface(deviceId, DeviceInterface) != nullptr;
    });
    if (!known) return nullptr;
    ConnectDevice(*bus, deviceId);
    return MakeSession(bus, deviceId);
  }

  std::string NoAdapterCause() override {
    std::lock_guard lock(mutex_);
    return noAdapterCause_;
  }

  // Any thread (the stop's): never blocks, not even on a bus being opened. A pending Pair() is then
  // cancelled with CancelPairing and a pending Connect() with Disconnect by the thread that waited
  // for it.
  void CancelPendingCalls() override {
    std::shared_ptr<BluezBus> bus;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      bus = bus_;
    }
    if (bus) bus->CancelPending();
  }

 private:
  // The connection, opened again when it failed. Opening waits for the loop thread: the bus
  // under way is published first, so that the stop reaches it, and mutex_ is not held meanwhile.
  std::shared_ptr<BluezBus> Bus() {
    std::lock_guard opening(openMutex_);
    std::shared_ptr<BluezBus> broken;
    {
      std::lock_guard lock(mutex_);
      if (bus_ && !bus_->Broken()) return bus_;
      if (cancelled_) ThrowStopping();
      broken = std::move(bus_);
    }
    if (broken) broken->Shutdown();
    auto bus = BluezBus::Create(timeouts_);
    {
      // Checked again: a stop that came since the check above found no bus to cancel, and
      // this one, once published, would wait out BlueZ's time-out.
      std::lock_guard lock(mutex_);
      if (cancelled_) ThrowStopping();
      bus_ = bus;
    }
    try {
      bus->Start();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        bus_.reset();
      }
      // Its threads end here, not on the stop's thread should that hold the last reference.
      bus->Shutdown();
      throw;
    }
    return bus;
  }

  void SetNoAdapterCause(std::string cause) {
    std::lock_guard lock(mutex_);
    noAdapterCause_ = std::move(cause);
  }

  const BluezTimeouts timeouts_;
  std::mutex openMutex_;  // held while a bus is opened; the stop never takes it
  std::mutex mutex_;      // taken briefly, never around a D-Bus call
  std::shared_ptr<BluezBus> bus_;
  bool cancelled_ = false;      // mutex_
  std::string noAdapterCause_;  // mutex_
};

}  // namespace

std::shared_ptr<BluetoothAdapter> MakeAdapter(std::shared_ptr<BluezBus> bus, std::string path) {
  return std::make_shared<BluezAdapter>(std::move(bus), std::move(path));
}

std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeWatcher(std::shared_ptr<BluezBus> bus) {
  auto watcher = std::make_shared<BluezWatcher>(bus);
  bus->AddListener(watcher);
  return watcher;
}

std::unique_ptr<Platform> CreateBluezPlatform(BluezTimeouts timeouts) {
  return std::make_unique<BluezPlatform>(timeouts);
}

}  // namespace quorvane::ble::bluez
