#pragma once

// The simulated Bluetooth LE platform: a scripted world of gadgets behind the platform seam,
// for unit tests, the simulated bridge program and the benchmark.
//
// Usage:
//
//   SimScenario scenario;                                 // adapter present, radio on
//   scenario.Gadgets.push_back(EchoGadget());             // paired, "Quorvane-Sim", MTU 247
//   scenario.Gadgets.push_back(PinGadget("Quorvane-2", "482913"));  // unpaired, asks a PIN
//   SimPlatform platform(scenario, clock);                // clock: pacing and write delays only
//   LinkContext link{state, console, clock, platform, client};
//   ... run the link code ...
//   platform.SimulateNotification("Quorvane-Sim", bytes);  // gadget -> bridge
//   platform.SimulateLinkLoss("Quorvane-Sim");             // gadget switched off
//   platform.FailCall(SimOp::Write, ErrorCodes::DeviceNotConnected, 2);  // 2nd write throws
//   EXPECT_EQ(platform.Writes()[0].Bytes, ...);            // what the gadget was sent
//   EXPECT_EQ(platform.CallNames(), (std::vector<std::string>{"Session.Close", ...}));
//
// The world:
// - A scan (watcher Start) queues every in-range gadget's scripted reports, round robin across
//   the gadgets (first report of each gadget in scenario order, then the second, ...), so the
//   order of first sighting is the scenario order. Stop() returns once every queued report has
//   been delivered, so a scan window waited on a ManualClock still sees all of them.
// - Handlers (advertisements, notifications, connection status) run on one dispatcher thread
//   of the platform, in the order their events happened. The pairing handler runs on a thread
//   of its own per request, which PairAsync waits for, so it may block on console input.
// - The Simulate... verbs wait until their handlers have run (unless called from a handler).
// - A gadget is connected from its first GATT access (session or service lookup) until
//   SimulateLinkLoss or the close of its device; after a loss, objects of the lost connection
//   are dead (writes complete Unreachable, no notifications) and a new attempt reconnects.
// - Close() on a device kills its characteristics' handlers, ends a pairing held on it and makes
//   later calls on it throw Closed. A successful pairing stays (the gadget counts as paired from
//   then on).
// - Every platform call is recorded (Calls, CallNames); any call can be made to throw with
//   FailCall. Every write is recorded with its bytes, option and outcome (Writes).
// Thread-safe: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/platform.h"
#include "core/clock.h"

namespace quorvane::ble::sim {

// The platform calls, as named in the record and for fault injection.
enum class SimOp {
  GetDefaultAdapter,
  GetRadio,
  RadioState,
  RadioSetState,
  CreateWatcher,
  WatcherSetScanningMode,
  WatcherAddReceived,
  WatcherRemoveReceived,
  WatcherStart,
  WatcherStop,
  FromBluetoothAddress,
  DeviceName,
  DeviceIsPaired,
  DeviceCustomPairing,
  DeviceId,
  GetGattServices,
  ConnectionStatus,
  AddConnectionStatusChanged,
  DeviceClose,
  AddPairingRequested,
  RemovePairingRequested,
  PairAsync,
  PairingKind,  // inside the pairing handler: the request's arguments
  PairingPin,
  PairingAccept,
  PairingCancel,
  GattSessionFromDeviceId,
  SessionSetMaintainConnection,
  SessionMaxPduSize,
  SessionClose,
  GetCharacteristics,
  SetProtectionLevel,
  CharacteristicProperties,
  AddValueChanged,
  WriteCccd,
  Write,
};

// "Session.Close", "Device.Close", "Gatt.Write", ...
const char* OpName(SimOp op);

// One advertisement or scan response a gadget sends during every scan.
struct SimReport {
  std::string LocalName{};  // empty: the report carries no name
  std::vector<Uuid> ServiceUuids{};
  int16_t Rssi = -60;
};

// A report with the name only (as in a scan response) or with the UART UUID only.
SimReport NameOnlyReport(const std::string& name, int16_t rssi);
SimReport UuidOnlyReport(int16_t rssi);

// One gadget of the scenario. Gadgets are named; the verbs and records use the name.
struct SimGadget {
  std::string Name = "Quorvane-Sim";  // advertised name and the device's Name()
  uint64_t Address = 0;               // 0: 0xC0FFEE000001 + its index in the scenario
  int16_t Rssi = -60;
  // Reports sent in every scan; empty: one advertisement with Name, the UART UUID and Rssi.
  std::vector<SimReport> Reports{};
  bool InRange = true;  // out of range: no reports, GATT lookups complete Unreachable
  bool DeviceLookupReturnsNone = false;     // FromBluetoothAddressAsync gives null
  std::optional<std::string> DeviceName{};  // the device's Name() when it differs from Name

  // Pairing.
  bool Paired = true;
  uint32_t PairingKind = DevicePairingKinds::ConfirmOnly;  // the request raised; None: no request
  std::string Pin = "123456";  // ProvidePin: the PIN expected; ConfirmPinMatch/DisplayPin: shown
  // Outcome of a request left unanswered or answered wrongly; a cancelled one ends
  // PairingCanceled.
  DevicePairingResultStatus PairingFailure = DevicePairingResultStatus::AuthenticationFailure;
  bool UnansweredFails = true;  // false: the gadget pairs whatever the answer
  std::optional<DevicePairingResultStatus> PairingResult{};  // forces PairAsync's status

  // GATT.
  bool HasSession = true;  // false: GattSessionFromDeviceIdAsync gives null
  uint16_t MaxPduSize = 247;
  GattCommunicationStatus ServiceStatus = GattCommunicationStatus::Success;
  bool HasService = true;
  bool HasCharacteristic = true;
  uint32_t Properties = GattCharacteristicProperties::Read | GattCharacteristicProperties::Write |
                        GattCharacteristicProperties::WriteWithoutResponse |
                        GattCharacteristicProperties::Notify;
  GattCommunicationStatus CccdStatus = GattCommunicationStatus::Success;

  // Behaviour once linked.
  bool Echo = true;  // each delivered write comes back as notifications of at most MTU - 3
  Clock::Duration WriteDelay{};  // how long each write takes (on the platform's clock)
};

// The paired echo gadget: "Quorvane-Sim", MTU 247, writes without response, echoes writes.
SimGadget EchoGadget(const std::string& name = "Quorvane-Sim");
// An unpaired gadget that asks for the PIN to be typed (ProvidePin).
SimGadget PinGadget(const std::string& name, const std::string& pin);
// An unpaired gadget that shows a PIN to confirm (ConfirmPinMatch).
SimGadget ConfirmPinGadget(const std::string& name, const std::string& pin);

enum class SimAdapter { Present, Absent };
enum class SimPowerOn { TurnsOn, Refused };

// A real link's pace, for the benchmark: each write or notification takes one packet slot of a
// connection event; a write with response also waits for the next event (the response).
struct SimLinkTiming {
  std::chrono::microseconds ConnectionInterval{7500};
  int PacketsPerEvent = 4;
};

struct SimScenario {
  SimAdapter Adapter = SimAdapter::Present;
  bool HasRadio = true;
  RadioState Radio = RadioState::On;
  SimPowerOn PowerOn = SimPowerOn::TurnsOn;  // what SetState(On) does to a radio that is off
  // Breaks the watcher contract on purpose: after Stop() has returned, every report of the
  // scan is delivered once more, to prove that the link code ignores late deliveries.
  bool StrayReportsAfterStop = false;
  std::optional<SimLinkTiming> Timing{};  // none: writes and notifications are immediate
  std::vector<SimGadget> Gadgets{};
};

// The default scenario: the echo gadget alone.
SimScenario EchoScenario();

struct SimCall {
  SimOp Op;
  std::string Gadget;  // empty for calls that concern no gadget
  std::string
      Detail;  // arguments worth asserting on ("Uncached", "EncryptionAndAuthentication...")
};

struct SimWrite {
  std::string Gadget;
  std::vector<uint8_t> Bytes;
  GattWriteOption Option;
  bool Threw = false;  // the write raised a PlatformError
  GattCommunicationStatus Status = GattCommunicationStatus::Success;  // when it completed
  bool Delivered() const { return !Threw && Status == GattCommunicationStatus::Success; }
};

struct SimPairing {
  std::string Gadget;
  uint32_t KindsOffered = 0;
  DevicePairingProtectionLevel MinProtectionLevel = DevicePairingProtectionLevel::Default;
  uint32_t RequestKind = 0;  // None when no request was raised
  bool Accepted = false;
  std::optional<std::string> AcceptedPin;  // when Accept(pin) was called
  bool Cancelled = false;                  // the handler called Cancel (and sent nothing)
  bool HandlerFailed = false;              // the handler threw
  DevicePairingResultStatus Result = DevicePairingResultStatus::Failed;
};

class SimWorld;

class SimPlatform final : public Platform {
 public:
  // clock: write delays and link pacing only (never for scans: those are the caller's wait).
  explicit SimPlatform(SimScenario scenario = EchoScenario(), Clock& clock = SystemClock());
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // Platform.
  std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() override;
  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override;
  std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t address) override;
  std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(const std::string& deviceId) override;
  // Pairing (held or not), opening a session and resolving services then end with Cancelled;
  // every other call goes on as before.
  void CancelPendingCalls() override;

  // Changes the script while running (under the platform's lock; keep it short).
  void Update(const std::function<void(SimScenario&)>& change);
  uint64_t AddressOf(const std::string& gadget);

  // Fault injection: the nth call of op from now on (1-based) throws PlatformError(code);
  // nth 0: every call from now on. A gadget name limits the fault to that gadget's calls.
  void FailCall(SimOp op, int32_t code, int nth = 0, const std::string& gadget = {},
                std::optional<ErrorDetails> details = {});
  // The nth write from now on (0: every write) completes with this status (not delivered).
  void CompleteWriteWith(GattCommunicationStatus status, int nth = 0);

  // Events.
  // The gadget sends a notification (on the characteristic the bridge subscribed to).
  void SimulateNotification(const std::string& gadget, std::span<const uint8_t> bytes);
  // The link drops: ConnectionStatus becomes Disconnected and the handlers fire.
  void SimulateLinkLoss(const std::string& gadget);
  // A ConnectionStatusChanged event that reports the current status (Connected when linked).
  void SimulateConnectionStatusEvent(const std::string& gadget);
  // The gadget advertises once more: its scan reports go to the watchers that are started.
  void SimulateAdvertisement(const std::string& gadget);
  // Delivers one report to every Received handler ever added and not removed, stopped or not.
  void SimulateStrayAdvertisement(const AdvertisementReceivedEventArgs& report);
  // Waits until every queued delivery (echoes included) has run.
  void Drain();

  // An echo gadget has at most this many echo notifications on their way to the handlers, like
  // the packets a link and the stack's notification queue hold: a write to it waits until
  // there is room (about 8 KiB of echoes; BlueZ's notification socket holds about 40 KiB).
  static constexpr int MaxEchoesInFlight = 32;
  // Waits (real time, bounded) until n writes wait for room for their echo.
  bool WaitForWritesAwaitingEchoRoom(int n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Holding writes: while held, writes block (after being recorded) until released.
  void HoldWrites(bool hold);
  // Waits (real time, bounded) until n writes are blocked by HoldWrites.
  bool WaitForHeldWrites(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Holding pairings: while held, PairAsync (after its ceremony) stays pending until released
  // or cancelled, like a pairing waiting on a slow gadget.
  void HoldPairing(bool hold);
  // Waits (real time, bounded) until n pairings are held.
  bool WaitForHeldPairings(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // What happened.
  std::vector<SimCall> Calls();
  std::vector<std::string> CallNames();  // OpName of each call, in order
  int CallCount(SimOp op);
  std::vector<SimWrite> Writes();
  std::vector<uint8_t> ReceivedBytes(const std::string& gadget);  // delivered writes, joined
  std::vector<SimPairing> Pairings();
  bool IsConnected(const std::string& gadget);
  bool IsSubscribed(const std::string& gadget);
  bool IsPaired(const std::string& gadget);
  int OpenDevices(const std::string& gadget);  // device objects made and not closed
  int HandlerFailures();                       // deliveries whose handler threw

  // Recording every call and write costs memory without bound; a long run (the program, the
  // benchmark) turns it off. The write observer still sees every write.
  void RecordWrites(bool on);
  // Called (on the writing thread, no lock held) for every write, after its outcome is known.
  void SetWriteObserver(std::function<void(const SimWrite&)> observer);

 private:
  std::shared_ptr<SimWorld> world_;
};

}  // namespace quorvane::ble::sim
