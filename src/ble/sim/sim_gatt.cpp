// The simulated GATT session, services and characteristics.
#include <memory>
#include <thread>

#include "ble/sim/sim_objects.h"
#include "ble/sim/sim_registration.h"

namespace quorvane::ble::sim {

namespace {

// Carries the relay's data over a simulated link: a service lookup yields characteristics, a
// characteristic takes subscriptions and writes, and a session reports the PDU size. A write
// passes through DeliverLocked, which waits and decides the outcome, and then Finish, which
// records it and sends the echo. The objects share the world and its Mutex, and characteristics
// also share their device's state. A closed device or session makes calls throw Closed, whereas a
// lost link is returned as the status Unreachable.
constexpr size_t AttHeader = 3;

// Belongs to the link it was found on: its state holds that link's Generation, and
// CharacteristicLiveLocked is asked before a subscription or write takes effect.
class SimCharacteristic final : public GattCharacteristic {
 public:
  SimCharacteristic(std::shared_ptr<SimWorld> world, std::shared_ptr<CharacteristicState> state)
      : world_(std::move(world)), state_(std::move(state)), gadget_(state_->Device->Gadget) {}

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
    return AddHandler(world_, state_, &CharacteristicState::Handlers, std::move(handler), {});
  }

  GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    world_->Enter(SimOp::WriteCccd, gadget_, std::to_string(static_cast<int>(value)));
    std::lock_guard lock(world_->Mutex);
    // Failures arrive in two ways that callers must both handle: a closed device throws, while a
    // characteristic that is no longer live returns Unreachable.
    if (state_->Device->Closed) ThrowPlatformError(ErrorCodes::Closed);
    if (!world_->CharacteristicLiveLocked(*state_)) return GattCommunicationStatus::Unreachable;
    GattCommunicationStatus status = world_->Scenario.Gadgets[gadget_].CccdStatus;
    if (status == GattCommunicationStatus::Success) {
      // Any value other than Notify ends the subscription, and a failed write leaves it as it was.
      // The flag sits on the gadget's link, not on this characteristic.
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
    SimWorld::EchoSlots echo;
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    try {
      // EnterLocked returns a scripted fault instead of throwing it. Throwing it here, inside the
      // try, sends it through Finish, so a failed write is recorded as well.
      std::optional<Fault> due = world.EnterLocked(SimOp::Write, gadget_, [&] {
        return std::to_string(value.size()) + (option == GattWriteOption::WriteWithoutResponse
                                                   ? " without response"
                                                   : " with response");
      });
      if (due) ThrowPlatformError(due->Code, due->Details);
      status = DeliverLocked(value, option, lock, echo);
    } catch (const PlatformError&) {
      // The exception may come from the sleep or the pacer, where the lock is released, and Finish
      // expects to be called with it held.
      if (!lock.owns_lock()) lock.lock();
      // The status is still its initial Success here, because the throw came before the
      // assignment. Readers of the record must look at Threw first.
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
      const SimGadget& script = world.Scenario.Gadgets[gadget_];
      // Delay and echo flag are copied out because the waits below release the lock, and the
      // scenario may change meanwhile.
      delay = script.WriteDelay;
      const bool echoes = script.Echo;
      if (state_->Device->Closed) ThrowPlatformError(ErrorCodes::Closed);
      // A write without response must fit one PDU: the ATT header takes 3 bytes of it.
      if (option == GattWriteOption::WriteWithoutResponse &&
          value.size() > static_cast<size_t>(script.MaxPduSize) - AttHeader) {
        // With a MaxPduSize of 23, 20 bytes pass and 21 throw. A write with response skips this
        // check whatever its length.
        ThrowPlatformError(ErrorCodes::InvalidArgument);
      }
      if (world.WritesHeld) {
        // Counted and announced so that a thread waiting on Changed can see the write is held.
        // Only clearing WritesHeld ends this wait.
        ++world.HeldWrites;
        world.Changed.notify_all();
        world.Changed.wait(lock, [&] { return !world.WritesHeld; });
        --world.HeldWrites;
      }
      // Comes before the delay and the pacer, so a write waiting for echo room has not yet used up
      // a slot on the link.
      if (echoes) world.WaitForEchoRoomLocked(gadget_, lock);
    }
    if (delay != Clock::Duration{} || world.Pacer) {
      // Other calls can use the world while this write sleeps or waits for its slot.
      lock.unlock();
      if (delay != Clock::Duration{}) world.TimeSource.SleepFor(delay);
      if (world.Pacer) world.Pacer->TakeSlot(option == GattWriteOption::WriteWithResponse);
      lock.lock();
    }
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    // Tested after all the waits, since the link may have dropped during them; such a write ends
    // as Unreachable and is not echoed. A forced status is not taken for it either and stays for a
    // write on a live link.
    if (!world.CharacteristicLiveLocked(*state_)) {
      status = GattCommunicationStatus::Unreachable;
    } else if (auto forced = world.TakeWriteStatusLocked()) {
      status = *forced;
    }
    // Only queues the echo, as the lock is held; Finish posts it after unlocking.
    if (status == GattCommunicationStatus::Success) world.QueueEchoLocked(gadget_, value, echo);
    return status;
  }

  // Records the write when asked, then (no lock held) tells the observer and sends the echo.
  void Finish(std::span<const uint8_t> value, GattWriteOption option, bool threw,
              GattCommunicationStatus status, std::unique_lock<std::mutex>& lock,
              const SimWorld::EchoSlots& echo) {
    // Entered with the lock held and left with it released, on success and on failure alike.
    SimWorld& world = *world_;
    std::function<void(const SimWrite&)> observer;
    SimWrite write;
    if (world.RecordingWrites || world.WriteObserver) {
      write.Gadget = world.Scenario.Gadgets[gadget_].Name;
      write.Option = option;
      write.Threw = threw;
      write.Status = status;
      write.Bytes.assign(value.begin(), value.end());
      // Copied so that it can be called after unlocking, even if another observer is set in the
      // meantime.
      observer = world.WriteObserver;
      if (world.RecordingWrites) world.WriteRecord.push_back(write);
    }
    lock.unlock();
    // Runs before the echo is posted, so a write's log line comes ahead of the gadget's answer to
    // it. With no lock held, the observer may call back into the world.
    if (observer) observer(write);
    world.PostEchoes(echo);
  }

  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<CharacteristicState> state_;
  size_t gadget_;
};

// Holds the device's state rather than the device, so it notices a Close even though it does not
// keep the device object alive.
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
    // Unlike the service lookup, this one never connects: after a link loss it returns Unreachable
    // until something else has brought the link up.
    if (!link.Connected) return {GattCommunicationStatus::Unreachable, {}};
    GattCharacteristicsResult result;
    if (uuid == UartCharacteristicUuid &&
        world_->Scenario.Gadgets[device_->Gadget].HasCharacteristic) {
      auto state = std::make_shared<CharacteristicState>();
      state->Device = device_;
      // Each lookup makes a fresh state stamped with the current link's Generation, so
      // characteristics from an earlier link can be told apart from this one.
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

// Has a closed flag of its own, separate from the device's. Closing the session leaves the link
// up, and SetMaintainConnection is reported to the world but changes nothing in it.
class SimSession final : public GattSession {
 public:
  SimSession(std::shared_ptr<SimWorld> world, size_t gadget)
      : world_(std::move(world)), gadget_(gadget) {}

  void SetMaintainConnection(bool maintain) override {
    world_->Enter(SimOp::SessionSetMaintainConnection, gadget_, maintain ? "true" : "false");
    std::lock_guard lock(world_->Mutex);
    if (closed_) ThrowPlatformError(ErrorCodes::Closed);
  }

  // Read before every write of the bridge: one lock, nothing formatted.
  uint16_t MaxPduSize() override {
    std::lock_guard lock(world_->Mutex);
    // A scripted fault takes precedence over the closed check. EnterLocked is used because the
    // lock is already held.
    if (auto due = world_->EnterLocked(SimOp::SessionMaxPduSize, gadget_, [] { return ""; })) {
      ThrowPlatformError(due->Code, due->Details);
    }
    if (closed_) ThrowPlatformError(ErrorCodes::Closed);
    // The whole PDU, header included: for 23, a write without response can carry 20 bytes.
    return world_->Scenario.Gadgets[gadget_].MaxPduSize;
  }

  void Close() override {
    {
      std::lock_guard lock(world_->Mutex);
      // Set before Enter, so the session is closed even if a scripted failure makes this call
      // throw.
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

// Called by the device's service lookup with the world's Mutex held, so neither this function nor
// the constructor may lock it.
std::shared_ptr<GattDeviceService> MakeSimService(std::shared_ptr<SimWorld> world,
                                                  std::shared_ptr<DeviceState> device) {
  return std::make_shared<SimService>(std::move(world), std::move(device));
}

std::shared_ptr<GattSession> MakeSimSession(std::shared_ptr<SimWorld> world, size_t gadget) {
  return std::make_shared<SimSession>(std::move(world), gadget);
}

}  // namespace quorvane::ble::sim
