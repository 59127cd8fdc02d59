// The simulated Bluetooth platform: the entry points and the test-facing verbs and records.
#include "ble/sim/sim_platform.h"

#include "ble/sim/sim_objects.h"
#include "ble/sim/sim_world.h"

namespace quorvane::ble::sim {

// The switch has no default, so a compiler can warn when an enumerator lacks a name; the "?" is
// for values outside the enumeration. CallNames returns these strings, so a changed text shows up
// in tests that compare them.
const char* OpName(SimOp op) {
  switch (op) {
    case SimOp::GetDefaultAdapter:
      return "Adapter.GetDefault";
    case SimOp::GetRadio:
      return "Adapter.GetRadio";
    case SimOp::RadioState:
      return "Radio.State";
    case SimOp::RadioSetState:
      return "Radio.SetState";
    case SimOp::CreateWatcher:
      return "Watcher.Create";
    case SimOp::WatcherSetScanningMode:
      return "Watcher.SetScanningMode";
    case SimOp::WatcherAddReceived:
      return "Watcher.AddReceived";
    case SimOp::WatcherRemoveReceived:
      return "Watcher.RemoveReceived";
    case SimOp::WatcherStart:
      return "Watcher.Start";
    case SimOp::WatcherStop:
      return "Watcher.Stop";
    case SimOp::FromBluetoothAddress:
      return "Device.FromBluetoothAddress";
    case SimOp::DeviceName:
      return "Device.Name";
    case SimOp::DeviceIsPaired:
      return "Device.IsPaired";
    case SimOp::DeviceCustomPairing:
      return "Device.CustomPairing";
    case SimOp::DeviceId:
      return "Device.BluetoothDeviceId";
    case SimOp::GetGattServices:
      return "Device.GetGattServices";
    case SimOp::ConnectionStatus:
      return "Device.ConnectionStatus";
    case SimOp::AddConnectionStatusChanged:
      return "Device.AddConnectionStatusChanged";
    case SimOp::DeviceClose:
      return "Device.Close";
    case SimOp::AddPairingRequested:
      return "Pairing.AddPairingRequested";
    case SimOp::RemovePairingRequested:
      return "Pairing.RemovePairingRequested";
    case SimOp::PairAsync:
      return "Pairing.PairAsync";
    case SimOp::PairingKind:
      return "PairingRequest.PairingKind";
    case SimOp::PairingPin:
      return "PairingRequest.Pin";
    case SimOp::PairingAccept:
      return "PairingRequest.Accept";
    case SimOp::PairingCancel:
      return "PairingRequest.Cancel";
    case SimOp::GattSessionFromDeviceId:
      return "Session.FromDeviceId";
    case SimOp::SessionSetMaintainConnection:
      return "Session.SetMaintainConnection";
    case SimOp::SessionMaxPduSize:
      return "Session.MaxPduSize";
    case SimOp::SessionClose:
      return "Session.Close";
    case SimOp::GetCharacteristics:
      return "Service.GetCharacteristics";
    case SimOp::SetProtectionLevel:
      return "Characteristic.SetProtectionLevel";
    case SimOp::CharacteristicProperties:
      return "Characteristic.Properties";
    case SimOp::AddValueChanged:
      return "Characteristic.AddValueChanged";
    case SimOp::WriteCccd:
      return "Characteristic.WriteCccd";
    case SimOp::Write:
      return "Gatt.Write";
  }
  return "?";
}

// A report with a name but no service UUIDs, for clients that must recognise a gadget by name
// alone.
SimReport NameOnlyReport(const std::string& name, int16_t rssi) {
  return {name, {}, rssi};
}

// The counterpart: an empty name with the UART service UUID, so only the service identifies the
// gadget.
SimReport UuidOnlyReport(int16_t rssi) {
  return {"", {UartServiceUuid}, rssi};
}

// Everything but the name keeps the SimGadget defaults; the other gadget makers build on this one.
SimGadget EchoGadget(const std::string& name) {
  SimGadget gadget;
  gadget.Name = name;
  return gadget;
}

SimGadget PinGadget(const std::string& name, const std::string& pin) {
  SimGadget gadget = EchoGadget(name);
  // Set explicitly so that the client starts out unpaired and has to go through the ceremony.
  gadget.Paired = false;
  gadget.PairingKind = DevicePairingKinds::ProvidePin;
  gadget.Pin = pin;
  return gadget;
}

SimGadget ConfirmPinGadget(const std::string& name, const std::string& pin) {
  SimGadget gadget = PinGadget(name, pin);
  // Replaces only the kind: the PIN is now shown for comparison, and a plain Accept() answers it
  // correctly.
  gadget.PairingKind = DevicePairingKinds::ConfirmPinMatch;
  return gadget;
}

SimScenario EchoScenario() {
  SimScenario scenario;
  scenario.Gadgets.push_back(EchoGadget());
  return scenario;
}

SimPlatform::SimPlatform(SimScenario scenario, Clock& clock)
    : world_(std::make_shared<SimWorld>(std::move(scenario), clock)) {}

SimPlatform::~SimPlatform() {
  // Objects the link code still holds keep the world; its deliveries end here.
  world_->Dispatcher.Shutdown();
}

std::shared_ptr<BluetoothAdapter> SimPlatform::GetDefaultAdapterAsync() {
  // Entered before the scenario is read, so the call counts, and can fail by injection, even on a
  // machine without an adapter.
  world_->EnterGlobal(SimOp::GetDefaultAdapter);
  std::lock_guard lock(world_->Mutex);
  if (world_->Scenario.Adapter == SimAdapter::Absent) return nullptr;
  return MakeSimAdapter(world_);
}

std::shared_ptr<BluetoothLEAdvertisementWatcher> SimPlatform::CreateAdvertisementWatcher() {
  world_->EnterGlobal(SimOp::CreateWatcher);
  // No lock is held here, because the watcher's constructor takes the Mutex to register its state.
  return MakeSimWatcher(world_);
}

std::shared_ptr<BluetoothLEDevice> SimPlatform::FromBluetoothAddressAsync(uint64_t address) {
  size_t gadget;
  {
    std::lock_guard lock(world_->Mutex);
    // Looked up first because Enter needs the gadget's index. An unknown address gives npos, and
    // the call is entered all the same.
    gadget = world_->FindByAddress(address);
  }
  world_->Enter(SimOp::FromBluetoothAddress, gadget, HexAddress(address));
  {
    std::lock_guard lock(world_->Mutex);
    // The npos test must come first, as it keeps the index from being used. An unknown address and
    // a scripted failed lookup both give null, not an exception.
    if (gadget == SimWorld::npos || world_->Scenario.Gadgets[gadget].DeviceLookupReturnsNone) {
      return nullptr;
    }
  }
  // Called after the block has released the lock, since MakeSimDevice takes it. No connection is
  // made yet; the service lookup or a session does that.
  return MakeSimDevice(world_, gadget);
}

std::shared_ptr<GattSession> SimPlatform::GattSessionFromDeviceIdAsync(
    const std::string& deviceId) {
  size_t gadget = SimWorld::npos;
  {
    std::lock_guard lock(world_->Mutex);
    for (size_t i = 0; i < world_->Scenario.Gadgets.size(); ++i) {
      if (deviceId == "BluetoothLE#sim-" + HexAddress(world_->Scenario.Gadgets[i].Address)) {
        // The loop goes on after a match, so if two gadgets share an address the later one is
        // used.
        gadget = i;
      }
    }
  }
  world_->Enter(SimOp::GattSessionFromDeviceId, gadget, deviceId);
  std::lock_guard lock(world_->Mutex);
  // Three different refusals: cancelled calls and unknown ids throw, while a gadget scripted
  // without a session gives null. They come before ConnectLocked, so a refused call does not open
  // the link.
  if (world_->Cancelled) ThrowPlatformError(ErrorCodes::Cancelled);
  if (gadget == SimWorld::npos) ThrowPlatformError(ErrorCodes::NotFound);
  if (!world_->Scenario.Gadgets[gadget].HasSession) return nullptr;
  world_->ConnectLocked(gadget);
  // Made under the lock, which works because the session's constructor does not take it.
  return MakeSimSession(world_, gadget);
}

// The change runs under the world's Mutex, so it must not call the platform's methods; they would
// lock the same Mutex again.
void SimPlatform::Update(const std::function<void(SimScenario&)>& change) {
  std::lock_guard lock(world_->Mutex);
  change(world_->Scenario);
  // Runs before the lock is released, so that no other thread meets added gadgets the world has
  // not yet taken in.
  world_->AdoptGadgetsLocked();
}

uint64_t SimPlatform::AddressOf(const std::string& gadget) {
  std::lock_guard lock(world_->Mutex);
  return world_->Scenario.Gadgets[world_->RequireByName(gadget)].Address;
}

void SimPlatform::FailCall(SimOp op, int32_t code, int nth, const std::string& gadget,
                           std::optional<ErrorDetails> details) {
  std::lock_guard lock(world_->Mutex);
  // Queues a fault that makes a matching call throw a PlatformError; for a write that is returned
  // as a status, use CompleteWriteWith.
  world_->Faults.push_back({op, code, nth, gadget, std::move(details)});
}

// The write completes normally and returns this status. Writes that throw or find their
// characteristic dead do not reach the point where it is taken.
void SimPlatform::CompleteWriteWith(GattCommunicationStatus status, int nth) {
  std::lock_guard lock(world_->Mutex);
  world_->WriteStatusFaults.push_back({status, nth});
}

void SimPlatform::SimulateNotification(const std::string& gadget, std::span<const uint8_t> bytes) {
  size_t index;
  {
    std::lock_guard lock(world_->Mutex);
    index = world_->RequireByName(gadget);
  }
  // The bytes are copied because the delivery is posted and must not depend on the caller's
  // buffer. The drain makes the call wait for the posted work.
  world_->PostNotification(index, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  world_->Dispatcher.Drain();
}

void SimPlatform::SimulateLinkLoss(const std::string& gadget) {
  size_t index;
  {
    std::lock_guard lock(world_->Mutex);
    index = world_->RequireByName(gadget);
    // The link goes down before the event is posted, so a handler that asks for ConnectionStatus
    // finds the loss already in effect.
    world_->DisconnectLocked(index);
  }
  world_->PostStatusEvent(index);
  world_->Dispatcher.Drain();
}

// Posts the event without touching the link, as when a stack repeats itself. A handler must read
// the status and not assume that it changed.
void SimPlatform::SimulateConnectionStatusEvent(const std::string& gadget) {
  size_t index;
  {
    std::lock_guard lock(world_->Mutex);
    index = world_->RequireByName(gadget);
  }
  world_->PostStatusEvent(index);
  world_->Dispatcher.Drain();
}

void SimPlatform::SimulateAdvertisement(const std::string& gadget) {
  std::vector<std::shared_ptr<WatcherState>> watchers;
  std::vector<AdvertisementReceivedEventArgs> reports;
  {
    std::lock_guard lock(world_->Mutex);
    const uint64_t address = world_->Scenario.Gadgets[world_->RequireByName(gadget)].Address;
    for (auto& report : world_->ScanReportsLocked()) {
      // Starts from the scan reports and filters by address, so a gadget that yields none in a
      // scan sends nothing here either.
      if (report.BluetoothAddress == address) reports.push_back(report);
    }
    for (auto& weak : world_->Watchers) {
      // The strong pointers keep the watcher states alive between releasing the lock and posting.
      // With two watchers and three reports, six deliveries are posted.
      if (auto watcher = weak.lock()) watchers.push_back(watcher);
    }
  }
  for (auto& watcher : watchers) {
    for (auto& report : reports) world_->PostAdvertisement(watcher, report, false);
  }
  world_->Dispatcher.Drain();
}

void SimPlatform::SimulateStrayAdvertisement(const AdvertisementReceivedEventArgs& report) {
  std::vector<std::shared_ptr<WatcherState>> watchers;
  {
    std::lock_guard lock(world_->Mutex);
    for (auto& weak : world_->Watchers) {
      if (auto watcher = weak.lock()) watchers.push_back(watcher);
    }
  }
  // The report is passed on as given, so it need not belong to a gadget of the scenario. The true
  // argument marks it as a stray, as for reports after Stop.
  for (auto& watcher : watchers) world_->PostAdvertisement(watcher, report, true);
  world_->Dispatcher.Drain();
}

void SimPlatform::Drain() {
  world_->Dispatcher.Drain();
}

void SimPlatform::HoldWrites(bool hold) {
  std::lock_guard lock(world_->Mutex);
  // Affects writes that reach the hold point from now on; releasing wakes the ones already waiting
  // there.
  world_->WritesHeld = hold;
  world_->Changed.notify_all();
}

bool SimPlatform::WaitForWritesAwaitingEchoRoom(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(world_->Mutex);
  // Returns false if the limit passes first. The condition is tested before waiting, so a count
  // reached earlier returns at once.
  return world_->Changed.wait_for(lock, limit, [&] { return world_->WritesAwaitingEchoRoom >= n; });
}

bool SimPlatform::WaitForHeldWrites(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(world_->Mutex);
  // HeldWrites counts the writes waiting at this moment, not those held so far, so it must be
  // checked before the hold is released.
  return world_->Changed.wait_for(lock, limit, [&] { return world_->HeldWrites >= n; });
}

void SimPlatform::CancelPendingCalls() {
  std::lock_guard lock(world_->Mutex);
  // Nothing here sets it back: pending pairings end, and later pairings, service lookups and
  // session requests throw Cancelled too.
  world_->Cancelled = true;
  world_->Changed.notify_all();
}

void SimPlatform::HoldPairing(bool hold) {
  std::lock_guard lock(world_->Mutex);
  // Releasing lets a waiting pairing go on to its normal result, unlike cancelling, which makes it
  // throw.
  world_->PairingHeld = hold;
  world_->Changed.notify_all();
}

bool SimPlatform::WaitForHeldPairings(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(world_->Mutex);
  return world_->Changed.wait_for(lock, limit, [&] { return world_->HeldPairings >= n; });
}

std::vector<SimCall> SimPlatform::Calls() {
  std::lock_guard lock(world_->Mutex);
  // A copy made under the lock, so the test can walk through it while other threads go on calling.
  return world_->CallRecord;
}

std::vector<std::string> SimPlatform::CallNames() {
  std::lock_guard lock(world_->Mutex);
  std::vector<std::string> names;
  for (const SimCall& call : world_->CallRecord) names.emplace_back(OpName(call.Op));
  return names;
}

int SimPlatform::CallCount(SimOp op) {
  std::lock_guard lock(world_->Mutex);
  int count = 0;
  for (const SimCall& call : world_->CallRecord) count += call.Op == op;
  return count;
}

std::vector<SimWrite> SimPlatform::Writes() {
  std::lock_guard lock(world_->Mutex);
  return world_->WriteRecord;
}

std::vector<uint8_t> SimPlatform::ReceivedBytes(const std::string& gadget) {
  std::lock_guard lock(world_->Mutex);
  std::vector<uint8_t> bytes;
  for (const SimWrite& write : world_->WriteRecord) {
    // Joins the delivered writes in the order they were recorded: {1, 2}, then an undelivered {3},
    // then {4} gives 1, 2, 4. Writes made while recording was off are missing from the result.
    if (write.Gadget == gadget && write.Delivered()) {
      bytes.insert(bytes.end(), write.Bytes.begin(), write.Bytes.end());
    }
  }
  return bytes;
}

std::vector<SimPairing> SimPlatform::Pairings() {
  std::lock_guard lock(world_->Mutex);
  // Holds pairings that came to a result, successful or not; cancelled ones and those cut short by
  // a close are absent.
  return world_->PairingRecord;
}

bool SimPlatform::IsConnected(const std::string& gadget) {
  std::lock_guard lock(world_->Mutex);
  return world_->Links[world_->RequireByName(gadget)].Connected;
}

bool SimPlatform::IsSubscribed(const std::string& gadget) {
  std::lock_guard lock(world_->Mutex);
  return world_->Links[world_->RequireByName(gadget)].Subscribed;
}

bool SimPlatform::IsPaired(const std::string& gadget) {
  std::lock_guard lock(world_->Mutex);
  return world_->Scenario.Gadgets[world_->RequireByName(gadget)].Paired;
}

int SimPlatform::OpenDevices(const std::string& gadget) {
  std::lock_guard lock(world_->Mutex);
  size_t index = world_->RequireByName(gadget);
  int count = 0;
  for (auto& weak : world_->Devices) {
    auto device = weak.lock();
    // Services, characteristics and pairings share the device state, so a successful lock alone
    // would count devices that are already gone. Alive settles it.
    count += device && device->Gadget == index && device->Alive();
  }
  return count;
}

int SimPlatform::HandlerFailures() {
  std::lock_guard lock(world_->Mutex);
  return world_->HandlerFailures;
}

void SimPlatform::RecordWrites(bool on) {
  std::lock_guard lock(world_->Mutex);
  // Turning recording off keeps what was recorded before; an observer is served either way.
  world_->RecordingWrites = on;
}

void SimPlatform::SetWriteObserver(std::function<void(const SimWrite&)> observer) {
  std::lock_guard lock(world_->Mutex);
  // The observer runs on the writing thread without the lock. A write that has already copied the
  // old one may still call it after this returns. An empty function switches observing off.
  world_->WriteObserver = std::move(observer);
}

}  // namespace quorvane::ble::sim
