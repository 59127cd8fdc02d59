/*
 * Plays the client-facing objects of a Bluetooth LE stack, with answers taken from the scripted
 * scenario in one shared SimWorld. A call goes through Enter or EnterLocked, which may raise an
 * injected fault, and works on the world's state under its Mutex; the Close methods change state
 * first and enter last. Devices hand out services and services hand out characteristics, while
 * handlers wait in maps keyed by token. Advertisements and echoes are gathered under the lock and
 * posted after it is released. The Mutex is a plain std::mutex, so Enter is called with it free
 * and functions ending in Locked with it held.
 */
#include "ble/sim/sim_objects.h"

#include <thread>

namespace quorvane::ble::sim {

namespace {

// An ATT write starts with a one-byte opcode and a two-byte attribute handle; the value gets what
// is left of the PDU.
constexpr size_t kAttHeader = 3;

// A registration that erases its handler from a map of the world, unless the world or the
// object holding the map is gone. The recorded removal op may carry an injected fault.
template <typename State, typename Map>
EventRegistration Registration(const std::shared_ptr<SimWorld>& world, std::weak_ptr<State> state,
                               Map State::*map, SimToken token, std::function<void()> enter) {
  // The closure holds the world weakly, so a registration kept by a client does not keep the world
  // alive. For the same reason callers must not capture a strong world pointer in enter.
  std::weak_ptr<SimWorld> weakWorld = world;
  return EventRegistration([weakWorld, state, map, token, enter = std::move(enter)] {
    std::shared_ptr<SimWorld> world = weakWorld.lock();
    if (!world) return;
    // Runs before the lock because it enters the world itself. If it throws an injected fault, the
    // erase below is not reached and the handler stays in the map.
    if (enter) enter();
    std::lock_guard lock(world->Mutex);
    // Erasing a token that is no longer there does nothing, which is what happens when closing a
    // device has already cleared its handlers.
    if (auto owner = state.lock()) ((*owner).*map).erase(token);
    world->HandlersChangedLocked();
  });
}

std::string KindsText(uint32_t kinds) {
  return "kinds " + std::to_string(kinds);
}

// Holds no radio state of its own: the scenario has it, so two SimRadio objects of one world agree
// and a scenario change shows at the next State call.
class SimRadio final : public Radio {
 public:
  explicit SimRadio(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}

  RadioState State() override {
    world_->EnterGlobal(SimOp::RadioState);
    std::lock_guard lock(world_->Mutex);
    return world_->Scenario.Radio;
  }

  void SetState(RadioState state) override {
    world_->EnterGlobal(SimOp::RadioSetState, std::to_string(static_cast<int>(state)));
    std::lock_guard lock(world_->Mutex);
    SimScenario& scenario = world_->Scenario;
    // Switching on takes effect only if the scenario says TurnsOn; otherwise the request is
    // dropped without an error and the caller must read State again to find out. A state other
    // than On is taken as it is.
    if (state != RadioState::On || scenario.PowerOn == SimPowerOn::TurnsOn) scenario.Radio = state;
  }

 private:
  std::shared_ptr<SimWorld> world_;
};

class SimAdapterObject final : public BluetoothAdapter {
 public:
  explicit SimAdapterObject(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}

  std::shared_ptr<Radio> GetRadio() override {
    world_->EnterGlobal(SimOp::GetRadio);
    std::lock_guard lock(world_->Mutex);
    if (!world_->Scenario.HasRadio) return nullptr;
    return std::make_shared<SimRadio>(world_);
  }

 private:
  std::shared_ptr<SimWorld> world_;
};

// The handlers and the Started flag live in a separate WatcherState shared with the world, so a
// posted report can refer to the state without owning the watcher object.
class SimWatcher final : public BluetoothLEAdvertisementWatcher {
 public:
  explicit SimWatcher(std::shared_ptr<SimWorld> world)
      : world_(std::move(world)), state_(std::make_shared<WatcherState>()) {
    std::lock_guard lock(world_->Mutex);
    world_->Watchers.push_back(state_);
  }

  void SetScanningMode(BluetoothLEScanningMode mode) override {
    world_->EnterGlobal(SimOp::WatcherSetScanningMode,
                        mode == BluetoothLEScanningMode::Active ? "Active" : "Passive");
  }

  EventRegistration AddReceived(AdvertisementReceivedHandler handler) override {
    world_->EnterGlobal(SimOp::WatcherAddReceived);
    SimToken token;
    {
      std::lock_guard lock(world_->Mutex);
      // Tokens come from one counter for the whole world, so a late removal cannot hit a handler
      // that was added after it under the same number.
      token = world_->NextToken++;
      state_->Handlers.emplace(token, std::move(handler));
    }
    std::weak_ptr<SimWorld> world = world_;
    // Removing this handler is an operation in its own right, so it is entered as
    // WatcherRemoveReceived. The characteristic and device handlers pass an empty function
    // instead, and their removal goes unentered.
    return Registration(world_, std::weak_ptr(state_), &WatcherState::Handlers, token, [world] {
      if (auto w = world.lock()) w->EnterGlobal(SimOp::WatcherRemoveReceived);
    });
  }

  void Start() override {
    world_->EnterGlobal(SimOp::WatcherStart);
    std::vector<AdvertisementReceivedEventArgs> reports;
    {
      std::lock_guard lock(world_->Mutex);
      // Set before the radio check, so a watcher counts as started even where the early return
      // leaves it without reports.
      state_->Started = true;
      const SimScenario& scenario = world_->Scenario;
      // A machine without a working radio hears nothing.
      if (scenario.Adapter == SimAdapter::Absent || scenario.Radio != RadioState::On) return;
      // One batch is taken per Start, built from the scenario as it is now. It is copied out so
      // that posting can happen after the lock is released.
      reports = world_->ScanReportsLocked();
    }
    for (auto& report : reports) world_->PostAdvertisement(state_, report, false);
  }

  void Stop() override {
    world_->EnterGlobal(SimOp::WatcherStop);
    // The scan window is the caller's wait; every report of this scan arrives within it.
    world_->Dispatcher.Drain();
    // Filled only if the scenario asks for reports after the stop. They are posted once Started is
    // false, flagged as strays by the true argument, and are not drained here, so they can arrive
    // after Stop has returned.
    std::vector<AdvertisementReceivedEventArgs> strays;
    {
      std::lock_guard lock(world_->Mutex);
      state_->Started = false;
      if (world_->Scenario.StrayReportsAfterStop) strays = world_->ScanReportsLocked();
    }
    for (auto& report : strays) world_->PostAdvertisement(state_, report, true);
  }

 private:
  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<WatcherState> state_;
};

// One request object serves a whole ceremony. PairAsync passes the same one to each handler in
// turn and reads the answer from its public fields afterwards.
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
    // The PIN is shown only for the kinds where the gadget's PIN is known to this side. For
    // ProvidePin the result is an empty string, and the handler has to get the PIN elsewhere and
    // pass it to Accept.
    return kind_ == DevicePairingKinds::ConfirmPinMatch || kind_ == DevicePairingKinds::DisplayPin
               ? pin_
               : std::string();
  }
  void Accept() override {
    // Entered before the answer is stored: if an injected fault throws here, the request stays
    // unaccepted.
    world_->Enter(SimOp::PairingAccept, gadget_);
    accepted_ = true;
  }
  void Accept(const std::string& pin) override {
    world_->Enter(SimOp::PairingAccept, gadget_, pin);
    accepted_ = true;
    acceptedPin_ = pin;
  }

  bool accepted_ = false;
  // Stays empty after a plain Accept(), which keeps "accepted without a PIN" apart from "accepted
  // with an empty PIN".
  std::optional<std::string> acceptedPin_;

 private:
  std::shared_ptr<SimWorld> world_;
  size_t gadget_;
  uint32_t kind_;
  std::string pin_;
};

// Shares the DeviceState with the device that made it, so closing that device is seen here and
// ends a held pairing, even if the client has let go of the device object.
class SimCustomPairing final : public DeviceInformationCustomPairing {
 public:
  SimCustomPairing(std::shared_ptr<SimWorld> world, std::shared_ptr<DeviceState> device)
      : world_(std::move(world)), device_(std::move(device)), gadget_(device_->Gadget) {}

  EventRegistration AddPairingRequested(PairingRequestedHandler handler) override {
    world_->Enter(SimOp::AddPairingRequested, gadget_);
    SimToken token;
    {
      std::lock_guard lock(world_->Mutex);
      token = world_->NextToken++;
      handlers_->Handlers.emplace(token, std::move(handler));
    }
    std::weak_ptr<SimWorld> world = world_;
    size_t gadget = gadget_;
    return Registration(world_, std::weak_ptr(handlers_), &PairingHandlers::Handlers, token,
                        [world, gadget] {
                          if (auto w = world.lock())
                            w->Enter(SimOp::RemovePairingRequested, gadget);
                        });
  }

  // Plays a pairing in four steps: copy the script and handlers, let the handlers answer, wait out
  // a hold, then work out and record the result. It blocks the caller throughout. Cancelling or
  // closing ends it with an exception, and then no entry is added to the pairing record.
  DevicePairingResultStatus PairAsync(uint32_t kinds, DevicePairingProtectionLevel level) override {
    world_->Enter(SimOp::PairAsync, gadget_, KindsText(kinds));
    SimPairing record;
    SimGadget script;
    std::vector<PairingRequestedHandler> handlers;
    {
      std::lock_guard lock(world_->Mutex);
      // A full copy, because the lock is released while the handlers run and the scenario may
      // change meanwhile. The answer is judged by the script as it stood at the start.
      script = world_->Scenario.Gadgets[gadget_];
      if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
      // Copied so that the handlers can be called without the lock; they call back into the
      // request, whose methods enter the world.
      for (auto& [token, handler] : handlers_->Handlers) handlers.push_back(handler);
    }
    record.Gadget = script.Name;
    record.KindsOffered = kinds;
    record.MinProtectionLevel = level;
    record.RequestKind = script.PairingKind;

    // Stays true when the gadget asks for nothing: with kind None no request is made and no
    // handler is called.
    bool answeredRight = true;
    if (script.PairingKind != DevicePairingKinds::None) {
      auto request =
          std::make_shared<SimPairingRequest>(world_, gadget_, script.PairingKind, script.Pin);
      // The ceremony's handler may wait for the user: it runs on a thread of its own, never on
      // the caller's (which waits here) nor on the dispatcher (which keeps delivering).
      std::thread ceremony([&] {
        // With several handlers they all run, and one acceptance is enough. A handler that throws
        // is noted in the record and does not stop the next one.
        for (auto& handler : handlers) {
          try {
            handler(*request);
          } catch (...) {
            record.HandlerFailed = true;
          }
        }
      });
      // After the join, the record and the request belong to this thread alone, so the fields are
      // read without a lock.
      ceremony.join();
      record.Accepted = request->accepted_;
      record.AcceptedPin = request->acceptedPin_;
      // For ProvidePin the PIN must match: with script PIN "1234", Accept("1234") is right, while
      // Accept("4321") and a plain Accept() are wrong. For the other kinds acceptance alone is
      // enough.
      answeredRight = request->accepted_ && (script.PairingKind != DevicePairingKinds::ProvidePin ||
                                             request->acceptedPin_ == script.Pin);
    }
    {
      // A held pairing stays pending, as one waiting on a slow gadget does, until the test
      // releases it, the platform's pending calls are cancelled or its device is closed.
      std::unique_lock lock(world_->Mutex);
      if (world_->PairingHeld) {
        // The counter goes up before the notification, so a test blocked in WaitForHeldPairings
        // wakes and sees this pairing.
        ++world_->HeldPairings;
        world_->Changed.notify_all();
        world_->Changed.wait(
            lock, [&] { return !world_->PairingHeld || world_->Cancelled || device_->Closed; });
        --world_->HeldPairings;
      }
      // The wait ends for three reasons, so the cause is checked again here. Cancelling wins over
      // closing if both happened, and a pairing that was not held passes through the same checks.
      if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
      if (device_->Closed) ThrowPlatformError(ErrorCodes::Closed);
    }
    DevicePairingResultStatus status = DevicePairingResultStatus::Paired;
    // The order decides: a scripted result overrides everything, a missing handler comes next, and
    // a wrong answer counts only if UnansweredFails is set. A ProvidePin gadget without handlers
    // therefore gives RequiredHandlerNotRegistered, though answeredRight is false as well.
    if (script.PairingResult) {
      status = *script.PairingResult;
    } else if (handlers.empty() && script.PairingKind != DevicePairingKinds::None) {
      status = DevicePairingResultStatus::RequiredHandlerNotRegistered;
    } else if (!answeredRight && script.UnansweredFails) {
      status = script.PairingFailure;
    }
    record.Result = status;
    std::lock_guard lock(world_->Mutex);
    // Written to the live scenario, not to the script copy, so that IsPaired on a device and later
    // pairings see it.
    if (status == DevicePairingResultStatus::Paired ||
        status == DevicePairingResultStatus::AlreadyPaired) {
      world_->Scenario.Gadgets[gadget_].Paired = true;
    }
    // The record is moved from here, which is why the local status is returned and not
    // record.Result.
    world_->PairingRecord.push_back(std::move(record));
    return status;
  }

 private:
  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<DeviceState> device_;
  size_t gadget_;
  // Held through a shared pointer so that a registration can refer to the map weakly and outlive
  // the pairing object.
  struct PairingHandlers {
    std::map<SimToken, PairingRequestedHandler> Handlers;  // guarded by the world's Mutex
  };
  std::shared_ptr<PairingHandlers> handlers_ = std::make_shared<PairingHandlers>();
};

// A characteristic belongs to the link generation in which it was found. Once the world no longer
// counts it as live, writes and subscriptions give Unreachable, and the client has to look it up
// again.
class SimCharacteristic final : public GattCharacteristic {
 public:
  SimCharacteristic(std::shared_ptr<SimWorld> world, std::shared_ptr<CharacteristicState> state)
      : world_(std::move(world)), state_(std::move(state)), gadget_(state_->Device->Gadget) {}

  // Takes the world's Mutex, so the last reference to a characteristic must not be dropped by code
  // that holds it. The world pointer is a member and outlives this body, so the Mutex still exists
  // when it is unlocked.
  ~SimCharacteristic() override {
    std::lock_guard lock(world_->Mutex);
    world_->HandlersChangedLocked();  // its handlers go with it
  }

  void SetProtectionLevel(GattProtectionLevel level) override {
    world_->Enter(SimOp::SetProtectionLevel, gadget_, std::to_string(static_cast<int>(level)));
  }

  uint32_t CharacteristicProperties() override {
    world_->Enter(SimOp::CharacteristicProperties, gadget_);
    std::lock_guard lock(world_->Mutex);
    return world_->Scenario.Gadgets[gadget_].Properties;
  }

  EventRegistration AddValueChanged(ValueChangedHandler handler) override {
    world_->Enter(SimOp::AddValueChanged, gadget_);
    SimToken token;
    {
      std::lock_guard lock(world_->Mutex);
      token = world_->NextToken++;
      state_->Handlers.emplace(token, std::move(handler));
      world_->HandlersChangedLocked();
    }
    return Registration(world_, std::weak_ptr(state_), &CharacteristicState::Handlers, token, {});
  }

  GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    world_->Enter(SimOp::WriteCccd, gadget_, std::to_string(static_cast<int>(value)));
    std::lock_guard lock(world_->Mutex);
    // The two failures differ for the caller: a closed device throws, a lost link comes back as a
    // status.
    if (state_->Device->Closed) ThrowPlatformError(ErrorCodes::Closed);
    if (!world_->CharacteristicLiveLocked(*state_)) return GattCommunicationStatus::Unreachable;
    GattCommunicationStatus status = world_->Scenario.Gadgets[gadget_].CccdStatus;
    if (status == GattCommunicationStatus::Success) {
      // Notify subscribes and other values unsubscribe. A scripted status other than Success
      // leaves the subscription as it was.
      world_->Links[gadget_].Subscribed =
          value == GattClientCharacteristicConfigurationDescriptorValue::Notify;
      world_->HandlersChangedLocked();
    }
    return status;
  }

  // The world's lock is taken once per write, and nothing is formatted or allocated unless
  // calls and writes are recorded or observed: the relay's every chunk comes through here.
  // Writes without link pacing or delay keep the lock from start to end; those wait with the
  // lock released.
  GattCommunicationStatus WriteValueWithOptionAsync(std::span<const uint8_t> value,
                                                    GattWriteOption option) override {
    SimWorld& world = *world_;
    std::unique_lock lock(world.Mutex);
    // Filled by DeliverLocked under the lock and posted by Finish after it. When the write throws,
    // nothing has been queued in it.
    SimWorld::EchoSlots echo;
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    try {
      std::optional<Fault> due = world.EnterLocked(SimOp::Write, gadget_, [&] {
        return std::to_string(value.size()) + (option == GattWriteOption::WriteWithoutResponse
                                                   ? " without response"
                                                   : " with response");
      });
      if (due) ThrowPlatformError(due->Code, due->Details);
      status = DeliverLocked(value, option, lock, echo);
    } catch (const PlatformError&) {
      // An exception may come from the stretch where DeliverLocked waits unlocked, and Finish
      // needs the lock held. The status is still the initial Success on this path, so in the
      // record it is Threw that marks the failure.
      if (!lock.owns_lock()) lock.lock();
      Finish(value, option, true, status, lock, echo);
      throw;
    }
    Finish(value, option, false, status, lock, echo);
    return status;
  }

 private:
  // The write's outcome, with its echo queued in echo; throws PlatformError for the failures a
  // real stack raises. Under the world's lock (released and taken again for waits).
  GattCommunicationStatus DeliverLocked(std::span<const uint8_t> value, GattWriteOption option,
                                        std::unique_lock<std::mutex>& lock,
                                        SimWorld::EchoSlots& echo) {
    SimWorld& world = *world_;
    Clock::Duration delay{};
    {
      // A reference into the Gadgets vector, which a scenario update may change during a wait.
      // What is needed later is copied first, and the block ends the reference before the unlocked
      // part.
      const SimGadget& script = world.Scenario.Gadgets[gadget_];
      delay = script.WriteDelay;
      const bool echoes = script.Echo;
      if (state_->Device->Closed) ThrowPlatformError(ErrorCodes::Closed);
      // A write without response must fit one PDU: the ATT header takes 3 bytes of it.
      if (option == GattWriteOption::WriteWithoutResponse &&
          value.size() > static_cast<size_t>(script.MaxPduSize) - kAttHeader) {
        ThrowPlatformError(ErrorCodes::InvalidArgument);
      }
      // Counted and announced for WaitForHeldWrites, as held pairings are. The predicate looks at
      // WritesHeld alone, so cancelling pending calls does not end this wait.
      if (world.WritesHeld) {
        ++world.HeldWrites;
        world.Changed.notify_all();
        world.Changed.wait(lock, [&] { return !world.WritesHeld; });
        --world.HeldWrites;
      }
      // May release the lock while it waits for room, which is why it gets the lock itself and why
      // liveness is checked further down.
      if (echoes) world.WaitForEchoRoomLocked(gadget_, lock);
    }
    if (delay != Clock::Duration{} || world.Pacer) {
      lock.unlock();
      // The delay is slept through before a pacing slot is requested, so the two add up. It goes
      // through the world's time source, not straight to the thread's sleep.
      if (delay != Clock::Duration{}) world.TimeSource.SleepFor(delay);
      if (world.Pacer) world.Pacer->TakeSlot(option == GattWriteOption::WriteWithResponse);
      lock.lock();
    }
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    // Checked after the waits, because the link may have dropped during them. A forced status is
    // taken only if the characteristic is live, so a write on a dead link does not use one up.
    if (!world.CharacteristicLiveLocked(*state_)) {
      status = GattCommunicationStatus::Unreachable;
    } else if (auto forced = world.TakeWriteStatusLocked()) {
      status = *forced;
    }
    // Last step, so that a failed write is not echoed. Queuing happens under the lock, in the
    // order in which writes get here.
    if (status == GattCommunicationStatus::Success) world.QueueEchoLocked(gadget_, value, echo);
    return status;
  }

  // Records the write when asked, then (no lock held) tells the observer and sends the echo.
  void Finish(std::span<const uint8_t> value, GattWriteOption option, bool threw,
              GattCommunicationStatus status, std::unique_lock<std::mutex>& lock,
              const SimWorld::EchoSlots& echo) {
    SimWorld& world = *world_;
    std::function<void(const SimWrite&)> observer;
    SimWrite write;
    // With neither recording nor an observer the write stays empty and the value is not copied.
    if (world.RecordingWrites || world.WriteObserver) {
      write.Gadget = world.Scenario.Gadgets[gadget_].Name;
      write.Option = option;
      write.Threw = threw;
      write.Status = status;
      write.Bytes.assign(value.begin(), value.end());
      // Copied under the lock because SetWriteObserver may replace it at the same time.
      observer = world.WriteObserver;
      // A copy goes into the record, since the observer still needs the write below.
      if (world.RecordingWrites) world.WriteRecord.push_back(write);
    }
    // The caller's lock is released here and not taken again: after Finish the world's guarded
    // state is off limits to it. The unlocked call lets an observer use the platform, and it sees
    // the write before the echo is posted.
    lock.unlock();
    if (observer) observer(write);
    world.PostEchoes(echo);
  }

  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<CharacteristicState> state_;
  size_t gadget_;
};

// Remembers no link generation. After a drop and a reconnect the same service object can find the
// characteristic again.
class SimService final : public GattDeviceService {
 public:
  SimService(std::shared_ptr<SimWorld> world, std::shared_ptr<DeviceState> device)
      : world_(std::move(world)), device_(std::move(device)) {}

  GattCharacteristicsResult GetCharacteristicsForUuidAsync(const Uuid& uuid,
                                                           BluetoothCacheMode mode) override {
    world_->Enter(
        SimOp::GetCharacteristics, device_->Gadget,
        uuid.ToString() + (mode == BluetoothCacheMode::Uncached ? " Uncached" : " Cached"));
    std::lock_guard lock(world_->Mutex);
    if (device_->Closed) ThrowPlatformError(ErrorCodes::Closed);
    GadgetLink& link = world_->Links[device_->Gadget];
    // Unlike the device's service lookup, this does not try to connect; without a link the result
    // is Unreachable.
    if (!link.Connected) return {GattCommunicationStatus::Unreachable, {}};
    GattCharacteristicsResult result;
    if (uuid == UartCharacteristicUuid &&
        world_->Scenario.Gadgets[device_->Gadget].HasCharacteristic) {
      // Each successful lookup makes a new state with its own handler map, so handlers added
      // through one characteristic object are not shared with another from a second lookup.
      auto state = std::make_shared<CharacteristicState>();
      state->Device = device_;
      // Ties the characteristic to the present link. A state from before a reconnect carries the
      // older generation.
      state->Generation = link.Generation;
      world_->Characteristics.push_back(state);
      result.Characteristics.push_back(std::make_shared<SimCharacteristic>(world_, state));
    }
    return result;
  }

 private:
  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<DeviceState> device_;
};

// The client's handle on a gadget. Several can be open for one gadget, each with its own
// DeviceState, while connection and pairing are kept per gadget in the world.
class SimDevice final : public BluetoothLEDevice {
 public:
  SimDevice(std::shared_ptr<SimWorld> world, std::shared_ptr<DeviceState> state)
      : world_(std::move(world)), state_(std::move(state)), gadget_(state_->Gadget) {}

  // Dropping the object is not the same as Close: it sets Released and leaves Closed alone. The
  // state can live on, because services, pairings and characteristics share it. As this locks the
  // Mutex, the last reference must not go while the lock is held.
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
    // The name the device reports may differ from the gadget's script name; without a DeviceName
    // the script name is used.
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
    // SimPlatform::GattSessionFromDeviceIdAsync builds the same string to find the gadget, so
    // prefix and address format must change in both places together.
    return "BluetoothLE#sim-" + HexAddress(world_->Scenario.Gadgets[gadget_].Address);
  }

  GattDeviceServicesResult GetGattServicesForUuidAsync(const Uuid& uuid,
                                                       BluetoothCacheMode mode) override {
    world_->Enter(
        SimOp::GetGattServices, gadget_,
        uuid.ToString() + (mode == BluetoothCacheMode::Uncached ? " Uncached" : " Cached"));
    std::lock_guard lock(world_->Mutex);
    ThrowIfClosedLocked();
    // Checked before connecting, so a cancelled lookup does not open the link.
    if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
    world_->ConnectLocked(gadget_);
    // The attempt may have failed, so the link is read back. From here on the link is up, even if
    // the service turns out to be absent.
    if (!world_->Links[gadget_].Connected) return {GattCommunicationStatus::Unreachable, {}};
    const SimGadget& script = world_->Scenario.Gadgets[gadget_];
    GattDeviceServicesResult result;
    if (uuid != UartServiceUuid) return result;
    result.Status = script.ServiceStatus;
    if (result.Status == GattCommunicationStatus::Success && script.HasService) {
      result.Services.push_back(std::make_shared<SimService>(world_, state_));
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
    SimToken token;
    {
      std::lock_guard lock(world_->Mutex);
      // Close has cleared the handler map, so a closed device must refuse new handlers.
      ThrowIfClosedLocked();
      token = world_->NextToken++;
      state_->StatusHandlers.emplace(token, std::move(handler));
    }
    return Registration(world_, std::weak_ptr(state_), &DeviceState::StatusHandlers, token, {});
  }

  void Close() override {
    {
      std::lock_guard lock(world_->Mutex);
      // The teardown happens once. A repeated Close skips it but still enters the operation below,
      // so it is seen as a call and can meet a fault.
      if (!state_->Closed) {
        state_->Closed = true;
        state_->StatusHandlers.clear();
        world_->HandlersChangedLocked();
        // The last open device of a gadget takes its link with it.
        bool otherOpen = false;
        for (auto& weak : world_->Devices) {
          auto other = weak.lock();
          // A state that can still be locked does not prove an open device, since other objects
          // share it; hence the Alive test. With two open devices on a gadget, closing the first
          // keeps the link and closing the second drops it.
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
  void ThrowIfClosedLocked() {
    if (state_->Closed) ThrowPlatformError(ErrorCodes::Closed);
  }

  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<DeviceState> state_;
  size_t gadget_;
};

// Refers to the gadget and not to a device, so closing the device leaves closed_ unchanged and the
// session must be closed separately.
class SimSession final : public GattSession {
 public:
  SimSession(std::shared_ptr<SimWorld> world, size_t gadget)
      : world_(std::move(world)), gadget_(gadget) {}

  void SetMaintainConnection(bool maintain) override {
    world_->Enter(SimOp::SessionSetMaintainConnection, gadget_, maintain ? "true" : "false");
    std::lock_guard lock(world_->Mutex);
    // The wish to maintain the connection is entered but not stored; the check only makes a closed
    // session fail.
    if (closed_) ThrowPlatformError(ErrorCodes::Closed);
  }

  // Read before every write of the bridge: one lock, nothing formatted.
  uint16_t MaxPduSize() override {
    std::lock_guard lock(world_->Mutex);
    // Enter would need the lock free, so the variant for lock holders is used and the fault it
    // returns is thrown here.
    if (auto due = world_->EnterLocked(SimOp::SessionMaxPduSize, gadget_, [] { return ""; })) {
      ThrowPlatformError(due->Code, due->Details);
    }
    if (closed_) ThrowPlatformError(ErrorCodes::Closed);
    return world_->Scenario.Gadgets[gadget_].MaxPduSize;
  }

  void Close() override {
    {
      std::lock_guard lock(world_->Mutex);
      // Set before entering, so the session is closed even if a scripted fault makes this call
      // throw. The link is left as it is.
      closed_ = true;
    }
    world_->Enter(SimOp::SessionClose, gadget_);
  }

 private:
  std::shared_ptr<SimWorld> world_;
  size_t gadget_;
  bool closed_ = false;  // guarded by the world's Mutex
};

}  // namespace

std::shared_ptr<BluetoothAdapter> MakeSimAdapter(std::shared_ptr<SimWorld> world) {
  return std::make_shared<SimAdapterObject>(std::move(world));
}

std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeSimWatcher(std::shared_ptr<SimWorld> world) {
  return std::make_shared<SimWatcher>(std::move(world));
}

std::shared_ptr<BluetoothLEDevice> MakeSimDevice(std::shared_ptr<SimWorld> world, size_t gadget) {
  auto state = std::make_shared<DeviceState>();
  state->Gadget = gadget;
  // Declared before the lock on purpose: if something below throws, the lock is released first,
  // and the device's destructor can then take the Mutex. The caller must not hold it either.
  auto device = std::make_shared<SimDevice>(world, state);
  std::lock_guard lock(world->Mutex);
  world->PruneLocked();
  state->Object = device;
  // From here the world can find the device, for counting open ones and for deciding when the link
  // goes.
  world->Devices.push_back(state);
  return device;
}

std::shared_ptr<GattSession> MakeSimSession(std::shared_ptr<SimWorld> world, size_t gadget) {
  return std::make_shared<SimSession>(std::move(world), gadget);
}

}  // namespace quorvane::ble::sim
