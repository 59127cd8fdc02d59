// The simulated device and its pairing.
#include <memory>
#include <string>

#include "ble/sim/sim_objects.h"
#include "ble/sim/sim_registration.h"

namespace quorvane::ble::sim {

namespace {

// Plays a gadget's device end for the link code. MakeSimDevice builds a SimDevice over a shared
// DeviceState; that state, not the object, carries Closed, so services and pairings made from the
// device see its closing. A service lookup brings the link up, and closing the gadget's last open
// device takes it down. CustomPairing hands out an object that collects handlers and whose
// PairAsync plays the ceremony. Apart from Close, calls go through the world's Enter before they
// lock its Mutex themselves, and they read the gadget's script under that lock.
std::string KindsText(uint32_t kinds) {
  return "kinds " + std::to_string(kinds);
}

// One ceremony's question and the answers given to it. Handlers see it through the base class;
// PairAsync keeps the concrete type and reads the public fields once the ceremony thread has been
// joined, which is why they need no lock.
class SimPairingRequest final : public DevicePairingRequestedEventArgs {
 public:
  SimPairingRequest(std::shared_ptr<SimWorld> world, size_t gadget, uint32_t kind, std::string pin)
      : world_(std::move(world)), gadget_(gadget), kind_(kind), pin_(std::move(pin)) {}

  uint32_t PairingKind() override {
    world_->Enter(SimOp::PairingKind, gadget_);
    return kind_;
  }
  std::string Pin() override {
    world_->Enter(SimOp::PairingPin, gadget_);
    // Only the kinds where the gadget's PIN is shown to the user reveal it. For ProvidePin the
    // text is empty, and the handler has to bring a PIN of its own to Accept.
    return kind_ == DevicePairingKinds::ConfirmPinMatch || kind_ == DevicePairingKinds::DisplayPin
               ? pin_
               : std::string();
  }
  void Accept() override {
    world_->Enter(SimOp::PairingAccept, gadget_);
    accepted_ = true;
  }
  void Accept(const std::string& pin) override {
    world_->Enter(SimOp::PairingAccept, gadget_, pin);
    accepted_ = true;
    acceptedPin_ = pin;
  }
  void Cancel() override {
    world_->Enter(SimOp::PairingCancel, gadget_);
    cancelled_ = true;
  }

  bool accepted_ = false;
  bool cancelled_ = false;
  // Stays empty after an Accept without a PIN, so it never equals the script's PIN and a
  // ProvidePin ceremony counts that as a wrong answer.
  std::optional<std::string> acceptedPin_;

 private:
  std::shared_ptr<SimWorld> world_;
  size_t gadget_;
  uint32_t kind_;
  std::string pin_;
};

// Each CustomPairing call on the device makes a new one with its own handler table, so a handler
// must be added to the very object that PairAsync is then called on.
class SimCustomPairing final : public DeviceInformationCustomPairing {
 public:
  SimCustomPairing(std::shared_ptr<SimWorld> world, std::shared_ptr<DeviceState> device)
      : world_(std::move(world)), device_(std::move(device)), gadget_(device_->Gadget) {}

  EventRegistration AddPairingRequested(PairingRequestedHandler handler) override {
    world_->Enter(SimOp::AddPairingRequested, gadget_);
    // The removal callback holds the world weakly: a registration kept longer than the world does
    // not keep it alive, and removing it then reports nothing.
    std::weak_ptr<SimWorld> world = world_;
    size_t gadget = gadget_;
    return AddHandler(world_, handlers_, &PairingHandlers::Handlers, std::move(handler),
                      [world, gadget] {
                        if (auto w = world.lock()) w->Enter(SimOp::RemovePairingRequested, gadget);
                      });
  }

  // Runs in four steps: copy script and handlers, let the handlers answer, wait while pairings are
  // held, then choose and record the result. For example, with ProvidePin, a script PIN of 1234
  // and an answer of 1111, answeredRight is false: the result is PairingFailure if UnansweredFails
  // is set and Paired if not.
  DevicePairingResultStatus PairAsync(uint32_t kinds, DevicePairingProtectionLevel level) override {
    world_->Enter(SimOp::PairAsync, gadget_, KindsText(kinds));
    SimPairing record;
    SimGadget script;
    std::vector<PairingRequestedHandler> handlers;
    {
      // Script and handlers are copied so that the ceremony runs without the lock, since handlers
      // call back into the world through the request. Later changes to the scenario do not affect
      // this pairing.
      std::lock_guard lock(world_->Mutex);
      script = world_->Scenario.Gadgets[gadget_];
      if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
      for (auto& [token, handler] : handlers_->Handlers) handlers.push_back(handler);
    }
    record.Gadget = script.Name;
    record.KindsOffered = kinds;
    record.MinProtectionLevel = level;
    record.RequestKind = script.PairingKind;

    // Stays true for a gadget of kind None, which asks nothing: no request is made and no handler
    // runs.
    bool answeredRight = true;
    if (script.PairingKind != DevicePairingKinds::None) {
      auto request =
          std::make_shared<SimPairingRequest>(world_, gadget_, script.PairingKind, script.Pin);
      // The ceremony's handler may wait for the user: it runs on a thread of its own, never on
      // the caller's (which waits here) nor on the dispatcher (which keeps delivering).
      std::thread ceremony([&] {
        for (auto& handler : handlers) {
          try {
            handler(*request);
          } catch (...) {
            // An exception leaving the thread's function would end the process. It is noted in the
            // record instead, and the remaining handlers still get their turn.
            record.HandlerFailed = true;
          }
        }
      });
      ceremony.join();
      record.Accepted = request->accepted_;
      record.AcceptedPin = request->acceptedPin_;
      record.Cancelled = request->cancelled_;
      // A cancel outweighs an accept, whichever came first.
      answeredRight = !request->cancelled_ && request->accepted_ &&
                      (script.PairingKind != DevicePairingKinds::ProvidePin ||
                       request->acceptedPin_ == script.Pin);
    }
    {
      // A held pairing stays pending, as one waiting on a slow gadget does, until the test
      // releases it, the platform's pending calls are cancelled or its device is closed.
      std::unique_lock lock(world_->Mutex);
      if (world_->PairingHeld) {
        // Counted and announced before the wait, so that a thread waiting on Changed can tell that
        // a pairing has reached this point.
        ++world_->HeldPairings;
        world_->Changed.notify_all();
        world_->Changed.wait(
            lock, [&] { return !world_->PairingHeld || world_->Cancelled || device_->Closed; });
        --world_->HeldPairings;
      }
      // Checked even if nothing was held, because the platform may have been cancelled or the
      // device closed during the ceremony. Either throw leaves the gadget's pairing as it was and
      // adds no PairingRecord entry.
      if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
      if (device_->Closed) ThrowPlatformError(ErrorCodes::Closed);
    }
    DevicePairingResultStatus status = DevicePairingResultStatus::Paired;
    // A scripted result wins over whatever the handlers answered, though the ceremony has still
    // run and its answers are recorded. Next comes the absence of handlers, then a cancel, which
    // gives PairingCanceled even when UnansweredFails is off.
    if (script.PairingResult) {
      status = *script.PairingResult;
    } else if (handlers.empty() && script.PairingKind != DevicePairingKinds::None) {
      status = DevicePairingResultStatus::RequiredHandlerNotRegistered;
    } else if (record.Cancelled) {
      status = DevicePairingResultStatus::PairingCanceled;
    } else if (!answeredRight && script.UnansweredFails) {
      status = script.PairingFailure;
    }
    record.Result = status;
    std::lock_guard lock(world_->Mutex);
    if (status == DevicePairingResultStatus::Paired ||
        status == DevicePairingResultStatus::AlreadyPaired) {
      // Kept with the gadget, not the device, so IsPaired is true for its other devices and for
      // those made later.
      world_->Scenario.Gadgets[gadget_].Paired = true;
    }
    world_->PairingRecord.push_back(std::move(record));
    return status;
  }

 private:
  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<DeviceState> device_;
  size_t gadget_;
  struct PairingHandlers {
    std::map<SimToken, PairingRequestedHandler> Handlers;  // guarded by the world's Mutex
  };
  std::shared_ptr<PairingHandlers> handlers_ = std::make_shared<PairingHandlers>();
};

class SimDevice final : public BluetoothLEDevice {
 public:
  SimDevice(std::shared_ptr<SimWorld> world, std::shared_ptr<DeviceState> state)
      : world_(std::move(world)), state_(std::move(state)), gadget_(state_->Gadget) {}

  // Marks the state as released for the world. Unlike Close, it does not itself call
  // DisconnectLocked.
  ~SimDevice() override {
    std::lock_guard lock(world_->Mutex);
    state_->Released = true;
    world_->HandlersChangedLocked();
  }

  std::string Name() override {
    world_->Enter(SimOp::DeviceName, gadget_);
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    const SimGadget& script = world_->Scenario.Gadgets[gadget_];
    return script.DeviceName.value_or(script.Name);
  }

  bool IsPaired() override {
    world_->Enter(SimOp::DeviceIsPaired, gadget_);
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    return world_->Scenario.Gadgets[gadget_].Paired;
  }

  std::shared_ptr<DeviceInformationCustomPairing> CustomPairing() override {
    world_->Enter(SimOp::DeviceCustomPairing, gadget_);
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    return std::make_shared<SimCustomPairing>(world_, state_);
  }

  std::string BluetoothDeviceId() override {
    world_->Enter(SimOp::DeviceId, gadget_);
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    return "BluetoothLE#sim-" + HexAddress(world_->Scenario.Gadgets[gadget_].Address);
  }

  GattDeviceServicesResult GetGattServicesForUuidAsync(const Uuid& uuid,
                                                       BluetoothCacheMode mode) override {
    world_->Enter(
        SimOp::GetGattServices, gadget_,
        uuid.ToString() + (mode == BluetoothCacheMode::Uncached ? " Uncached" : " Cached"));
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    // Comes before ConnectLocked, so a lookup on a cancelled platform does not bring up a link.
    if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
    // This lookup is what connects: making the device opened no link. Whether it worked is read
    // back from Links on the next line.
    world_->ConnectLocked(gadget_);
    if (!world_->Links[gadget_].Connected) return {GattCommunicationStatus::Unreachable, {}};
    const SimGadget& script = world_->Scenario.Gadgets[gadget_];
    GattDeviceServicesResult result;
    // Another uuid gets an empty list, and the scripted ServiceStatus is not applied to it.
    if (uuid != UartServiceUuid) return result;
    result.Status = script.ServiceStatus;
    // With HasService off the status is still Success but the list is empty, so a caller has to
    // check both.
    if (result.Status == GattCommunicationStatus::Success && script.HasService) {
      result.Services.push_back(MakeSimService(world_, state_));
    }
    return result;
  }

  BluetoothConnectionStatus ConnectionStatus() override {
    world_->Enter(SimOp::ConnectionStatus, gadget_);
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    return world_->Links[gadget_].Connected ? BluetoothConnectionStatus::Connected
                                            : BluetoothConnectionStatus::Disconnected;
  }

  EventRegistration AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) override {
    world_->Enter(SimOp::AddConnectionStatusChanged, gadget_);
    return AddHandler(world_, state_, &DeviceState::StatusHandlers, std::move(handler), {},
                      [this] { ThrowIfClosedLocked(); });
  }

  void Close() override {
    {
      std::lock_guard lock(world_->Mutex);
      // A second Close changes no state but still reports to Enter below.
      if (!state_->Closed) {
        state_->Closed = true;
        // Emptied before DisconnectLocked, so this device's status handlers are no longer
        // registered when its own closing drops the link.
        state_->StatusHandlers.clear();
        world_->HandlersChangedLocked();
        // The last open device of a gadget takes its link with it.
        bool otherOpen = false;
        // With two devices open for one gadget, closing the first finds the other and keeps the
        // link; closing the second finds none and disconnects. Entries whose state is gone are
        // skipped.
        for (auto& weak : world_->Devices) {
          auto other = weak.lock();
          if (other && other != state_ && other->Gadget == gadget_ && other->Alive()) {
            otherOpen = true;
          }
        }
        if (!otherOpen) world_->DisconnectLocked(gadget_);
        world_->Changed.notify_all();  // a pairing held on this device ends
      }
    }
    // A failing Close (scripted) has closed the object all the same.
    world_->Enter(SimOp::DeviceClose, gadget_);
  }

 private:
  // The caller holds the world's Mutex, which guards Closed.
  void ThrowIfClosedLocked() {
    if (state_->Closed) ThrowPlatformError(ErrorCodes::Closed);
  }

  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<DeviceState> state_;
  size_t gadget_;
};

}  // namespace

// The state is registered in Devices so that Close can find the gadget's other devices. The device
// is declared before the lock: should adding it throw, the lock is released before the destructor
// takes the same Mutex.
std::shared_ptr<BluetoothLEDevice> MakeSimDevice(std::shared_ptr<SimWorld> world, size_t gadget) {
  auto state = std::make_shared<DeviceState>();
  state->Gadget = gadget;
  auto device = std::make_shared<SimDevice>(world, state);
  std::lock_guard lock(world->Mutex);
  world->PruneLocked();
  state->Object = device;
  world->Devices.push_back(state);
  return device;
}

}  // namespace quorvane::ble::sim
