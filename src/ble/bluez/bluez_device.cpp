// BluetoothLEDevice and its custom pairing, over org.bluez.Device1 and our Agent1 object.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "ble/bluez/bluez_objects.h"
#include "ble/bluez/dbus_error.h"
#include "ble/bluez/handler_list.h"

namespace quorvane::ble::bluez {

namespace {

// How Pair() ends, by BlueZ's error name. Any other org.bluez error is a plain failure.
DevicePairingResultStatus StatusForPairError(const std::string& name) {
  static const std::pair<const char*, DevicePairingResultStatus> Table[] = {
      {"org.bluez.Error.AlreadyExists", DevicePairingResultStatus::AlreadyPaired},
      {"org.bluez.Error.AuthenticationFailed", DevicePairingResultStatus::AuthenticationFailure},
      {"org.bluez.Error.AuthenticationTimeout", DevicePairingResultStatus::AuthenticationTimeout},
      {"org.bluez.Error.AuthenticationCanceled", DevicePairingResultStatus::PairingCanceled},
      {"org.bluez.Error.AuthenticationRejected", DevicePairingResultStatus::RejectedByHandler},
      {"org.bluez.Error.ConnectionAttemptFailed", DevicePairingResultStatus::ConnectionRejected},
      {"org.bluez.Error.InProgress", DevicePairingResultStatus::OperationAlreadyInProgress},
  };
  for (const auto& [known, status] : Table) {
    if (name == known) return status;
  }
  return DevicePairingResultStatus::Failed;
}

class BluezCustomPairing final : public DeviceInformationCustomPairing,
                                 public PairingTarget,
                                 public std::enable_shared_from_this<BluezCustomPairing> {
 public:
  BluezCustomPairing(std::shared_ptr<BluezBus> bus, std::string path,
                     std::shared_ptr<std::atomic<bool>> pairedHere)
      : bus_(std::move(bus)), path_(std::move(path)), pairedHere_(std::move(pairedHere)) {}

  EventRegistration AddPairingRequested(PairingRequestedHandler handler) override {
    return handlers_.Add(std::move(handler));
  }

  // BlueZ chooses the ceremony and the security from both sides' abilities; our agent offers
  // KeyboardDisplay, and the bond it makes encrypts the link. There is no minimum to ask for.
  // The bridge's stop cancels a pending Pair() with CancelPairing and ends this at once with
  // PlatformError Cancelled, as every cancelled call ends (not with a status, which would read
  // as a failed pairing).
  DevicePairingResultStatus PairAsync(uint32_t kinds, DevicePairingProtectionLevel) override {
    if (bus_->Cancelled()) ThrowBackendError(ErrorCodes::Cancelled, "The bridge is stopping");
    kinds_ = kinds;
    bus_->RegisterAgent();
    auto route = bus_->RoutePairing(path_, weak_from_this());
    *pairedHere_ = true;
    DevicePairingResultStatus status = DevicePairingResultStatus::Paired;
    std::optional<sdbus::Error> busFailure;
    bool cancelled = false;
    try {
      if (auto error =
              bus_->CallCancellable(path_, DeviceInterface, "Pair", bus_->Timeouts().Pair)) {
        const std::string& name = error->getName();
        if (IsDBusTimeout(name)) {
          status = DevicePairingResultStatus::AuthenticationTimeout;
        } else if (name.rfind("org.bluez.Error.", 0) == 0) {
          status = StatusForPairError(name);
        } else {
          busFailure = *error;  // the bus itself failed: say what it said
        }
      }
    } catch (const PlatformError& error) {
      if (error.Code() != ErrorCodes::Cancelled) throw;
      cancelled = true;
      try {
        // Ends BlueZ's side of the pairing (and the prompt it asked our agent for).
        bus_->Call(path_, DeviceInterface, "CancelPairing", nullptr, bus_->Timeouts().Call);
      } catch (const PlatformError&) {
        // No pairing left to cancel: it ended meanwhile.
      }
    }
    // BlueZ may give up on a request (its 60 s per answer) while the handler still waits for
    // the user: the pairing ends only when the handler has returned, so that nothing else
    // starts reading the console beside it. (The stop ends a prompt in progress.)
    WaitForHandlers();
    if (cancelled) ThrowBackendError(ErrorCodes::Cancelled, "The bridge is stopping");
    if (busFailure) ThrowDBusError(*busFailure);
    if (status == DevicePairingResultStatus::Paired ||
        status == DevicePairingResultStatus::AlreadyPaired) {
      bus_->ClearPairingWanted(path_);
      try {
        // Trusted lets the gadget reconnect and skips authorisation of its services.
        bus_->SetProperty(path_, DeviceInterface, "Trusted", sdbus::Variant(true));
      } catch (const PlatformError&) {
      }
    }
    return status;
  }

  uint32_t OfferedKinds() const override { return kinds_; }
  void RunPairingHandlers(DevicePairingRequestedEventArgs& request) override {
    handlers_.Deliver(request);
  }
  std::shared_ptr<void> HoldHandlers() override {
    {
      std::lock_guard lock(heldMutex_);
      ++held_;
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
      std::lock_guard lock(self->heldMutex_);
      if (--self->held_ == 0) self->heldDone_.notify_all();
    });
  }

 private:
  void WaitForHandlers() {
    std::unique_lock lock(heldMutex_);
    heldDone_.wait(lock, [this] { return held_ == 0; });
  }

  std::shared_ptr<BluezBus> bus_;
  const std::string path_;
  std::shared_ptr<std::atomic<bool>> pairedHere_;
  std::atomic<uint32_t> kinds_{0};
  HandlerList<DevicePairingRequestedEventArgs&> handlers_;
  std::mutex heldMutex_;
  std::condition_variable heldDone_;
  int held_ = 0;  // prompt threads that have not returned yet; heldMutex_
};

class BluezDevice final : public BluetoothLEDevice,
                          public BusListener,
                          public std::enable_shared_from_this<BluezDevice> {
 public:
  BluezDevice(std::shared_ptr<BluezBus> bus, const DeviceInfo& info)
      : bus_(std::move(bus)), path_(info.Path), knownName_(info.Name) {}

  std::string Name() override {
    auto info = Info();
    return info ? info->Name : knownName_;
  }

  // A gadget whose own security request went to another program's agent reads as unpaired
  // until a pairing of ours succeeds, so that the next attempt pairs through Pair().
  bool IsPaired() override {
    auto info = Info();
    if (!info) ThrowBackendError(ErrorCodes::NotFound, "BlueZ no longer knows the device");
    return info->Paired && !bus_->PairingWanted(path_);
  }

  std::shared_ptr<DeviceInformationCustomPairing> CustomPairing() override {
    return std::make_shared<BluezCustomPairing>(bus_, path_, pairedHere_);
  }

  std::string BluetoothDeviceId() override { return path_; }

  // BlueZ has no uncached lookup: once ServicesResolved is true its objects show what the
  // gadget's database held when it was read.
  GattDeviceServicesResult GetGattServicesForUuidAsync(const Uuid& uuid,
                                                       BluetoothCacheMode) override {
    ConnectDevice(*bus_, path_);
    auto paths = bus_->Mirror().Read([&](const MirrorView& view) {
      return view.Children(ServiceInterface, "Device", path_, uuid.ToString());
    });
    GattDeviceServicesResult result;
    for (auto& path : paths) result.Services.push_back(MakeService(bus_, std::move(path)));
    return result;
  }

  BluetoothConnectionStatus ConnectionStatus() override {
    auto info = Info();
    return info && info->Connected ? BluetoothConnectionStatus::Connected
                                   : BluetoothConnectionStatus::Disconnected;
  }

  EventRegistration AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) override {
    return handlers_.Add(std::move(handler));
  }

  // Ends what this object started: a link that pairing through it opened is disconnected.
  // After the bridge's stop cancelled that pairing, BlueZ may be connecting while its objects
  // do not say so yet: Disconnect then goes out anyway (it also ends a connection attempt).
  void Close() override {
    handlers_.Shut();
    if (!pairedHere_->exchange(false)) return;
    if (!bus_->Cancelled() && ConnectionStatus() != BluetoothConnectionStatus::Connected) return;
    bus_->Disconnect(path_);
  }

  // Connected changed, or the device (or all of BlueZ) went away.
  void OnConnectionChanged(const std::string& devicePath) override {
    if (devicePath == path_) handlers_.Deliver(*this);
  }

 private:
  std::optional<DeviceInfo> Info() const {
    return bus_->Mirror().Read([&](const MirrorView& view) { return view.Device(path_); });
  }

  std::shared_ptr<BluezBus> bus_;
  const std::string path_;
  const std::string knownName_;
  std::shared_ptr<std::atomic<bool>> pairedHere_ = std::make_shared<std::atomic<bool>>(false);
  HandlerList<BluetoothLEDevice&> handlers_;
};

}  // namespace

std::shared_ptr<BluetoothLEDevice> MakeDevice(std::shared_ptr<BluezBus> bus,
                                              const DeviceInfo& info) {
  auto device = std::make_shared<BluezDevice>(bus, info);
  bus->AddListener(device);
  return device;
}

}  // namespace quorvane::ble::bluez
