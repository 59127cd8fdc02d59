// The simulated adapter, radio and advertisement watcher.
#include <memory>

#include "ble/sim/sim_objects.h"
#include "ble/sim/sim_registration.h"

namespace quorvane::ble::sim {

namespace {

// Keeps no state of its own: reads and writes go to Scenario.Radio, so separately obtained radio
// objects agree, and a change of the script shows at once.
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
    // A refused power-on leaves the radio as it was and raises no error, so the caller learns of
    // it only by reading State again. Other states are taken whatever PowerOn says.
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

// The handlers and the started flag live in a WatcherState that queued deliveries refer to weakly.
// Once the watcher is destroyed, reports still in the queue find no state and are dropped.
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
    // Held weakly so that a registration outliving the platform does not keep the world alive.
    std::weak_ptr<SimWorld> world = world_;
    return AddHandler(world_, state_, &WatcherState::Handlers, std::move(handler), [world] {
      if (auto w = world.lock()) w->EnterGlobal(SimOp::WatcherRemoveReceived);
    });
  }

  void Start() override {
    world_->EnterGlobal(SimOp::WatcherStart);
    std::vector<AdvertisementReceivedEventArgs> reports;
    {
      std::lock_guard lock(world_->Mutex);
      // Set even when the radio is off or absent: the watcher then counts as started, and only
      // this scan's reports are left out.
      state_->Started = true;
      const SimScenario& scenario = world_->Scenario;
      // A machine without a working radio hears nothing.
      if (scenario.Adapter == SimAdapter::Absent || scenario.Radio != RadioState::On) return;
      reports = world_->ScanReportsLocked();
    }
    // Posted with the lock released and Started already true, since each delivery takes the lock
    // and checks that flag.
    for (auto& report : reports) world_->PostAdvertisement(state_, report, false);
  }

  void Stop() override {
    world_->EnterGlobal(SimOp::WatcherStop);
    // The scan window is the caller's wait; every report of this scan arrives within it.
    world_->Dispatcher.Drain();
    std::vector<AdvertisementReceivedEventArgs> strays;
    {
      std::lock_guard lock(world_->Mutex);
      // Cleared only after the drain: a delivery looks at Started when it runs, so clearing it
      // sooner would drop reports still queued. The drain itself runs without the lock, which the
      // deliveries need.
      state_->Started = false;
      if (world_->Scenario.StrayReportsAfterStop) strays = world_->ScanReportsLocked();
    }
    // True lets these reports past the Started check. They are queued after the drain, so they can
    // arrive once Stop has returned.
    for (auto& report : strays) world_->PostAdvertisement(state_, report, true);
  }

 private:
  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<WatcherState> state_;
};

}  // namespace

std::shared_ptr<BluetoothAdapter> MakeSimAdapter(std::shared_ptr<SimWorld> world) {
  return std::make_shared<SimAdapterObject>(std::move(world));
}

std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeSimWatcher(std::shared_ptr<SimWorld> world) {
  return std::make_shared<SimWatcher>(std::move(world));
}

}  // namespace quorvane::ble::sim
