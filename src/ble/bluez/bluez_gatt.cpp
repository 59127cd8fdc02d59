// GattSession, services and characteristics over BlueZ's Device1 link and its GATT objects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "ble/bluez/bluez_objects.h"
#include "ble/bluez/dbus_error.h"
#include "ble/bluez/handler_list.h"
#include "ble/bluez/notify_socket.h"
#include "ble/bluez/write_socket.h"
#include "core/clock.h"

namespace quorvane::ble::bluez {

namespace {

// The ATT MTU before any exchange.
constexpr uint16_t DefaultAttMtu = 23;

uint32_t PropertiesFromFlags(const std::vector<std::string>& flags) {
  static const std::pair<const char*, uint32_t> Bits[] = {
      {"broadcast", GattCharacteristicProperties::Broadcast},
      {"read", GattCharacteristicProperties::Read},
      {"write-without-response", GattCharacteristicProperties::WriteWithoutResponse},
      {"write", GattCharacteristicProperties::Write},
      {"notify", GattCharacteristicProperties::Notify},
      {"indicate", GattCharacteristicProperties::Indicate},
  };
  uint32_t properties = 0;
  for (const auto& flag : flags) {
    for (const auto& [name, bit] : Bits) {
      if (flag == name) properties |= bit;
    }
  }
  return properties;
}

// How a refused StartNotify reads as a GATT status.
GattCommunicationStatus StatusForNotifyError(const sdbus::Error& error) {
  const std::string& name = error.getName();
  if (name == "org.bluez.Error.NotConnected" ||
      (name == "org.bluez.Error.Failed" && error.getMessage() == "Not connected") ||
      name.rfind("org.freedesktop.DBus.Error.", 0) == 0) {
    return GattCommunicationStatus::Unreachable;
  }
  if (name == "org.bluez.Error.NotPermitted" || name == "org.bluez.Error.NotAuthorized") {
    return GattCommunicationStatus::AccessDenied;
  }
  return GattCommunicationStatus::ProtocolError;
}

// BlueZ refuses a GATT operation this way when the gadget demanded a security the link lacks
// (ATT insufficient authentication, encryption or key size): it raised the link's security by
// itself first, and the pairing that this started went to the default agent, not ours.
bool RefusedForSecurity(const sdbus::Error& error) {
  const std::string& name = error.getName();
  const std::string& message = error.getMessage();
  if (name == "org.bluez.Error.NotPermitted") return message == "Not paired";
  if (name != "org.bluez.Error.Failed") return false;
  for (const char* code : {"ATT error: 0x05", "ATT error: 0x0c", "ATT error: 0x0f"}) {
    if (message.find(code) != std::string::npos) return true;
  }
  return false;
}

// The gadget asked for pairing on a link the bridge opened without a Pair() of its own, so the
// request reached some other agent (the desktop's default one) or none, and failed. The next
// attempt pairs through Pair(), which BlueZ sends to our agent. One line says so.
[[noreturn]] void ThrowPairingWentElsewhere(BluezBus& bus, const std::string& devicePath,
                                            const sdbus::Error& error) {
  bus.MarkPairingWanted(devicePath);
  ThrowBackendError(ErrorCodes::AccessDenied,
                    "The gadget asked to pair, but BlueZ gave that request to another program's "
                    "pairing agent, not the bridge's; the next attempt pairs from here (" +
                        error.getName() + ")");
}

class BluezSession final : public GattSession {
 public:
  BluezSession(std::shared_ptr<BluezBus> bus, std::string devicePath)
      : bus_(std::move(bus)), devicePath_(std::move(devicePath)) {}

  // BlueZ keeps an LE link up for as long as it is connected; there is nothing to ask for.
  void SetMaintainConnection(bool) override {}

  // Every characteristic of the link reports the same MTU (exchanged after connecting).
  uint16_t MaxPduSize() override {
    auto mtu = bus_->Mirror().Read([&](const MirrorView& view) {
      return view.DeviceMtu(devicePath_, UartCharacteristicUuid.ToString());
    });
    return mtu.value_or(DefaultAttMtu);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    bool connected = bus_->Mirror().Read([&](const MirrorView& view) {
      return view.Bool(devicePath_, DeviceInterface, "Connected").value_or(false);
    });
    if (connected) bus_->Disconnect(devicePath_);
  }

 private:
  std::shared_ptr<BluezBus> bus_;
  const std::string devicePath_;
  std::atomic<bool> closed_{false};
};

class BluezService final : public GattDeviceService {
 public:
  BluezService(std::shared_ptr<BluezBus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  GattCharacteristicsResult GetCharacteristicsForUuidAsync(const Uuid& uuid,
                                                           BluetoothCacheMode) override {
    auto paths = bus_->Mirror().Read([&](const MirrorView& view) {
      return view.Children(CharacteristicInterface, "Service", path_, uuid.ToString());
    });
    GattCharacteristicsResult result;
    for (auto& path : paths) result.Characteristics.push_back(MakeCharacteristic(bus_, path));
    return result;
  }

 private:
  std::shared_ptr<BluezBus> bus_;
  const std::string path_;
};

// The Generic Attribute service and its Server Supported Features characteristic.
constexpr char GenericAttributeServiceUuid[] = "00001801-0000-1000-8000-00805f9b34fb";
constexpr char ServerSupportedFeaturesUuid[] = "00002b3a-0000-1000-8000-00805f9b34fb";
// How long a link must stay up after BlueZ closed its notification socket before the bridge
// ends it: BlueZ reports a lost link right after closing the socket.
constexpr std::chrono::milliseconds HangUpGrace{2000};

class BluezCharacteristic final : public GattCharacteristic, public BusListener {
 public:
  BluezCharacteristic(std::shared_ptr<BluezBus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)), writer_(bus_->MakeProxy(path_)) {
    properties_ = bus_->Mirror().Read([&](const MirrorView& view) {
      const PropValue* flags = view.Property(path_, CharacteristicInterface, "Flags");
      return flags && std::holds_alternative<std::vector<std::string>>(*flags)
                 ? PropertiesFromFlags(std::get<std::vector<std::string>>(*flags))
                 : 0u;
    });
  }

  // BlueZ has no per-characteristic security switch: the bond made by pairing encrypts the
  // link, and BlueZ raises the link's security itself when the gadget demands it.
  void SetProtectionLevel(GattProtectionLevel) override {}

  uint32_t CharacteristicProperties() override { return properties_; }

  EventRegistration AddValueChanged(ValueChangedHandler handler) override {
    return handlers_.Add(std::move(handler));
  }

  // The client configuration descriptor is BlueZ's to write. Notifications come through the
  // socket of AcquireNotify when BlueZ hands one out (a datagram per notification, read on the
  // socket's own thread); else StartNotify subscribes this connection (and again on every
  // reconnection while the session lasts) and each notification arrives as a D-Bus signal.
  GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    bool subscribe = value != GattClientCharacteristicConfigurationDescriptorValue::None;
    if (sharingSession_->exchange(false) && !subscribe) return GattCommunicationStatus::Success;
    if (!subscribe && notifySocket_) {
      notifySocket_.reset();  // closing the socket unsubscribes
      return GattCommunicationStatus::Success;
    }
    if (subscribe && notifySocket_ && !notifySocket_->HungUp()) {
      return GattCommunicationStatus::Success;
    }
    notifySocket_.reset();
    if (subscribe) {
      std::optional<GattCommunicationStatus> acquired = AcquireNotify();
      if (acquired) return *acquired;
    }
    try {
      auto call = writer_->createMethodCall(CharacteristicInterface,
                                            subscribe ? "StartNotify" : "StopNotify");
      bus_->Await(*writer_, call, bus_->Timeouts().Call);
    } catch (const sdbus::Error& error) {
      // InProgress: this connection's subscription is being made already.
      if (subscribe && error.getName() == "org.bluez.Error.InProgress") {
        return GattCommunicationStatus::Success;
      }
      RefuseIfPairingWentElsewhere(error);
      return StatusForNotifyError(error);
    }
    return GattCommunicationStatus::Success;
  }

  // A write without response goes through the socket of AcquireWrite when BlueZ hands one out
  // (a datagram per write, no D-Bus round trip), else as WriteValue "command", which BlueZ
  // answers once it is queued and refuses over MTU - 3. "request" waits for the gadget's
  // acknowledgement. BlueZ refuses WriteValue while the socket is held.
  GattCommunicationStatus WriteValueWithOptionAsync(std::span<const uint8_t> value,
                                                    GattWriteOption option) override {
    // Writes without response travel in order over one ATT bearer only; over several (Enhanced
    // ATT) they overtake each other. Requests, each awaited, arrive in order on any bearer.
    if (option == GattWriteOption::WriteWithoutResponse && MayUseSeveralBearers()) {
      option = GattWriteOption::WriteWithResponse;
    }
    if (option == GattWriteOption::WriteWithoutResponse) {
      if (!socket_ || socket_->Broken()) socket_ = AcquireWrite();
      if (socket_ && value.size() <= socket_->MaxValue()) {
        socket_->Send(value, bus_->Timeouts().Write);
        return GattCommunicationStatus::Success;
      }
    }
    bool released = socket_ != nullptr;
    socket_.reset();
    std::map<std::string, sdbus::Variant> options{
        {"type", sdbus::Variant(std::string(
                     option == GattWriteOption::WriteWithoutResponse ? "command" : "request"))}};
    std::vector<uint8_t> bytes(value.begin(), value.end());
    for (int attempt = 0;; ++attempt) {
      try {
        auto call = writer_->createMethodCall(CharacteristicInterface, "WriteValue");
        call << bytes << options;
        bus_->Await(*writer_, call, bus_->Timeouts().Write);
        break;
      } catch (const sdbus::Error& error) {
        // BlueZ notices a released socket only when it next reads it.
        if (released && attempt < 50 && error.getName() == "org.bluez.Error.NotPermitted") {
          SystemClock().SleepFor(std::chrono::milliseconds(20));
          continue;
        }
        RefuseIfPairingWentElsewhere(error);
        ThrowDBusError(error);
      }
    }
    return GattCommunicationStatus::Success;
  }

  void OnValue(const std::string& characteristicPath, std::span<const uint8_t> value) override {
    if (characteristicPath == path_) handlers_.Deliver(value, false);
  }

  // Event thread: the shared session has ended; a session of this connection's own takes its
  // place. No blocking call on this thread: BlueZ's answer comes on the loop thread. Should
  // BlueZ refuse, no notification would arrive any more while writes still went out: the link
  // is ended then, and built again with a new subscription. One that another program started
  // again meanwhile is shared again.
  void OnNotifyingStopped(const std::string& characteristicPath) override {
    if (characteristicPath != path_ || !sharingSession_->exchange(false)) return;
    auto device = bus_->Mirror().Read([&](const MirrorView& view) { return DeviceOf(view); });
    try {
      if (!takeover_) takeover_ = bus_->MakeProxy(path_);
      takeover_->callMethodAsync("StartNotify")
          .onInterface(CharacteristicInterface)
          .withTimeout(Microseconds(bus_->Timeouts().Call))
          .uponReplyInvoke([bus = bus_, device, sharing = sharingSession_,
                            lossesAsked = bus_->Mirror().LinkLosses()](const sdbus::Error* error) {
            if (!error) return;
            if (error->getName() == "org.bluez.Error.InProgress") {
              sharing->store(true);
            } else if (device && bus->Mirror().LinkLosses() == lossesAsked) {
              // A link lost meanwhile (the shared session ends with the link too) is not this
              // one's to end.
              EndLinkIfUp(*bus, *device);
            }
          });
    } catch (const sdbus::Error&) {
    } catch (const PlatformError&) {
    }
  }

 private:
  static uint64_t Microseconds(std::chrono::milliseconds timeout) {
    return static_cast<uint64_t>(timeout.count()) * 1000u;
  }

  void RefuseIfPairingWentElsewhere(const sdbus::Error& error) {
    if (!RefusedForSecurity(error)) return;
    auto device = bus_->Mirror().Read([&](const MirrorView& view) { return DeviceOf(view); });
    if (device && !bus_->PairingUnderWay(*device)) ThrowPairingWentElsewhere(*bus_, *device, error);
  }

  // The device this characteristic belongs to, as BlueZ's objects say.
  std::optional<std::string> DeviceOf(const MirrorView& view) const {
    const PropValue* service = view.Property(path_, CharacteristicInterface, "Service");
    if (!service || !std::holds_alternative<std::string>(*service)) return std::nullopt;
    const PropValue* owner =
        view.Property(std::get<std::string>(*service), ServiceInterface, "Device");
    if (!owner || !std::holds_alternative<std::string>(*owner)) return std::nullopt;
    return std::get<std::string>(*owner);
  }

  // Whether the gadget offers Enhanced ATT (bit 0 of its Server Supported Features), with
  // which BlueZ spreads a link's traffic over several bearers. Asked once per characteristic;
  // a feature value that cannot be read counts as offered, since order is at stake.
  bool MayUseSeveralBearers() {
    if (severalBearers_) return *severalBearers_;
    auto features = bus_->Mirror().Read([&](const MirrorView& view) -> std::optional<std::string> {
      auto device = DeviceOf(view);
      if (!device) return std::nullopt;
      for (const auto& gattService :
           view.Children(ServiceInterface, "Device", *device, GenericAttributeServiceUuid)) {
        auto found = view.Children(CharacteristicInterface, "Service", gattService,
                                   ServerSupportedFeaturesUuid);
        if (!found.empty()) return found.front();
      }
      return std::nullopt;
    });
    severalBearers_ = features && ReadsEattSupported(*features);
    return *severalBearers_;
  }

  bool ReadsEattSupported(const std::string& featuresPath) {
    try {
      auto proxy = bus_->MakeProxy(featuresPath);
      auto call = proxy->createMethodCall(CharacteristicInterface, "ReadValue");
      call << std::map<std::string, sdbus::Variant>{};
      auto reply = bus_->Await(*proxy, call, bus_->Timeouts().Call);
      std::vector<uint8_t> value;
      reply >> value;
      return !value.empty() && (value[0] & 0x01) != 0;
    } catch (const sdbus::Error&) {
      return true;
    } catch (const PlatformError&) {
      return true;
    }
  }

  // Subscribes through AcquireNotify's socket. Nullopt when StartNotify is to be asked instead:
  // BlueZ refused the socket (NotSupported; NotPermitted: another client holds it; an older
  // BlueZ without the method), or the socket is not possible. InProgress says a StartNotify
  // session exists: one of this connection's own (from an earlier refusal) is ended, so that
  // the socket can be had; another client's is shared instead of adding one, since BlueZ sends
  // every notification once per session, each as a signal that reaches every listener, and a
  // second session would double every notification. When that client's session ends, this
  // characteristic starts its own (OnNotifyingStopped). A failure of the bus itself (time-out)
  // is the answer.
  std::optional<GattCommunicationStatus> AcquireNotify() {
    if ((properties_ & GattCharacteristicProperties::Notify) == 0) return std::nullopt;
    for (int attempt = 0;; ++attempt) {
      // Counted before the socket is asked for: a loss while it is handed out counts as later.
      const uint64_t lossesAtAcquire = bus_->Mirror().LinkLosses();
      try {
        notifySocket_ = std::make_unique<NotifySocket>(
            AcquireSocket("AcquireNotify").Fd,
            [this](std::span<const uint8_t> value, bool moreFollow) {
              handlers_.Deliver(value, moreFollow);
            },
            [this, lossesAtAcquire](NotifySocket& socket) {
              OnNotifySocketHungUp(socket, lossesAtAcquire);
            });
        return GattCommunicationStatus::Success;
      } catch (const sdbus::Error& error) {
        const std::string& name = error.getName();
        if (name == "org.bluez.Error.InProgress" && attempt == 0) {
          if (StopOwnNotifySession()) continue;
          sharingSession_->store(true);
          return GattCommunicationStatus::Success;
        }
        if (name.rfind("org.bluez.Error.", 0) == 0 ||
            name == "org.freedesktop.DBus.Error.UnknownMethod") {
          return std::nullopt;
        }
        return StatusForNotifyError(error);
      } catch (const PlatformError& error) {
        if (error.Code() == ErrorCodes::Cancelled) throw;
        return std::nullopt;  // no reader for the socket: the signals still work
      }
    }
  }

  // Reader thread: BlueZ closed the notification socket. It does so when the link goes (and
  // says so right after), and while the link stays up when the subscription ended on its side
  // (the gadget's database changed): nothing more would come through, while writes still went
  // out. A link that stays up through HangUpGrace, with no link lost since the socket was
  // acquired, is ended, so that the link code sees it go and builds it again, subscription
  // included, instead of relaying one way only. When a link was lost since (BlueZ's objects
  // say so within the grace), the socket was the lost link's: a link up now is a new one, not
  // ended. The losses are counted from the acquisition, not from the hang-up, since this thread
  // may see the hang-up only after the loss and the new link were both reported.
  void OnNotifySocketHungUp(NotifySocket& socket, uint64_t lossesAtAcquire) {
    bus_->RequestRefresh();
    if (!socket.WaitUnlessReleased(HangUpGrace) || bus_->Mirror().LinkLosses() != lossesAtAcquire) {
      return;
    }
    auto device = bus_->Mirror().Read([&](const MirrorView& view) { return DeviceOf(view); });
    if (device) EndLinkIfUp(*bus_, *device);
  }

  // Ends the device's link when BlueZ's objects still show it up.
  static void EndLinkIfUp(BluezBus& bus, const std::string& device) {
    bool up = bus.Mirror().Read([&](const MirrorView& view) {
      auto info = view.Device(device);
      return info && info->Connected;
    });
    if (up) bus.DisconnectWithoutWaiting(device);
  }

  struct AcquiredSocket {
    int Fd;  // the caller's to own
    uint16_t Mtu;
  };
  // Calls AcquireNotify or AcquireWrite; throws sdbus::Error when BlueZ refuses.
  AcquiredSocket AcquireSocket(const char* method) {
    auto call = writer_->createMethodCall(CharacteristicInterface, method);
    call << std::map<std::string, sdbus::Variant>{};
    auto reply = bus_->Await(*writer_, call, bus_->Timeouts().Call);
    sdbus::UnixFd fd;
    uint16_t mtu = 0;
    reply >> fd >> mtu;
    return {fd.release(), mtu};
  }

  // Ends this connection's StartNotify session on the characteristic, if it has one.
  bool StopOwnNotifySession() {
    try {
      auto call = writer_->createMethodCall(CharacteristicInterface, "StopNotify");
      bus_->Await(*writer_, call, bus_->Timeouts().Call);
      return true;
    } catch (const sdbus::Error&) {
      return false;  // the session is another client's
    }
  }

  // Null when BlueZ does not hand the socket out (no write without response, not connected,
  // held by someone else); a characteristic that cannot have one is not asked again.
  std::unique_ptr<WriteSocket> AcquireWrite() {
    if (acquireRefused_) return nullptr;
    try {
      AcquiredSocket socket = AcquireSocket("AcquireWrite");
      return std::make_unique<WriteSocket>(socket.Fd, socket.Mtu);
    } catch (const sdbus::Error& error) {
      const std::string& name = error.getName();
      if (name == "org.bluez.Error.NotSupported" || name == "org.bluez.Error.NotPermitted" ||
          name == "org.freedesktop.DBus.Error.UnknownMethod") {
        acquireRefused_ = true;
      }
      return nullptr;
    }
  }

  std::shared_ptr<BluezBus> bus_;
  const std::string path_;
  // Calls from the supervisor (subscription) and the main thread (writes), never at once.
  std::unique_ptr<sdbus::IProxy> writer_;
  std::unique_ptr<WriteSocket> socket_;  // writes only
  bool acquireRefused_ = false;
  std::optional<bool> severalBearers_;  // writes only
  uint32_t properties_ = 0;
  HandlerList<std::span<const uint8_t>, bool> handlers_;
  // Notifications come through another client's StartNotify session (see AcquireNotify).
  // Shared with the answer to the takeover's StartNotify.
  std::shared_ptr<std::atomic<bool>> sharingSession_ = std::make_shared<std::atomic<bool>>(false);
  // Event thread: asks for this connection's own session when the shared one ends.
  std::unique_ptr<sdbus::IProxy> takeover_;
  // Subscription only (supervisor thread). Declared last: its reader uses the members above
  // (the handlers) until it is joined.
  std::unique_ptr<NotifySocket> notifySocket_;
};

}  // namespace

// How long a wait for resolved services trusts BlueZ's signals before reading its objects.
constexpr std::chrono::milliseconds ResolveReadInterval{1000};

void ConnectDevice(BluezBus& bus, const std::string& devicePath) {
  auto resolved = [&](const MirrorView& view) {
    auto device = view.Device(devicePath);
    return !device || (device->Connected && device->ServicesResolved);
  };
  if (!bus.Mirror().Read(resolved)) {
    // Abandoned by the bridge's stop: Disconnect ends BlueZ's connection attempt, or the link it
    // has made meanwhile, which no session of ours would close.
    auto abandon = [&]() {
      bus.Disconnect(devicePath);
      ThrowBackendError(ErrorCodes::Cancelled, "The bridge is stopping");
    };
    if (bus.Cancelled()) ThrowBackendError(ErrorCodes::Cancelled, "The bridge is stopping");
    std::optional<sdbus::Error> failure;
    try {
      failure = bus.CallCancellable(devicePath, DeviceInterface, "Connect", bus.Timeouts().Connect);
    } catch (const PlatformError& error) {
      if (error.Code() == ErrorCodes::Cancelled) abandon();
      throw;
    }
    if (failure && failure->getName() != "org.bluez.Error.AlreadyConnected") {
      ThrowDBusError(*failure);
    }
    // BlueZ announces the resolved services after its Connect() reply. It does not always
    // announce Connected: a restarted bluetoothd that takes over a link the kernel kept sets it
    // without a signal. So the wait goes in slices, each followed by a fresh read of BlueZ's
    // objects (which the next slice's wait sees at once).
    const auto deadline = SystemClock().Deadline(bus.Timeouts().Connect);
    for (;;) {
      const auto slice = std::min(deadline, SystemClock().Deadline(ResolveReadInterval));
      if (bus.Mirror().WaitFor(resolved, slice)) break;
      if (bus.Cancelled()) abandon();
      if (SystemClock().Now() >= deadline || !bus.Sync()) break;
    }
  }
  auto state = bus.Mirror().Read([&](const MirrorView& view) { return view.Device(devicePath); });
  if (!state) ThrowBackendError(ErrorCodes::NotFound, "BlueZ no longer knows the device");
  if (!state->Connected || !state->ServicesResolved) {
    ThrowBackendError(ErrorCodes::Timeout,
                      "The gadget's services were not resolved in time (ServicesResolved)");
  }
  // BlueZ 5.66 signals no MTU change when it reconnects with the services it kept: the MTU
  // property still reads as the new link's, so read everything once more.
  bus.Sync();
}

std::shared_ptr<GattSession> MakeSession(std::shared_ptr<BluezBus> bus, std::string devicePath) {
  return std::make_shared<BluezSession>(std::move(bus), std::move(devicePath));
}

std::shared_ptr<GattDeviceService> MakeService(std::shared_ptr<BluezBus> bus, std::string path) {
  return std::make_shared<BluezService>(std::move(bus), std::move(path));
}

std::shared_ptr<GattCharacteristic> MakeCharacteristic(std::shared_ptr<BluezBus> bus,
                                                       std::string path) {
  auto characteristic = std::make_shared<BluezCharacteristic>(bus, std::move(path));
  bus->AddListener(characteristic);
  return characteristic;
}

}  // namespace quorvane::ble::bluez
