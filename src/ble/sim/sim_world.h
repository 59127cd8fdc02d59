#pragma once

// The state behind the simulated platform's objects: the scenario, each gadget's connection,
// the faults to inject, the record of calls and writes, and the registered handlers. Internal
// to the simulated platform; tests use SimPlatform.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/sim/sim_dispatcher.h"
#include "ble/sim/sim_link_pacer.h"
#include "ble/sim/sim_platform.h"

namespace quorvane::ble::sim {

// Keys of the handler maps; a registration removes its own.
using SimToken = uint64_t;

// What a gadget's link is doing now (the scenario holds what it is scripted to do).
struct GadgetLink {
  bool Connected = false;
  uint64_t Generation = 0;  // counts connections; objects of an older one are dead
  bool Subscribed = false;  // notifications enabled on this connection
  int EchoesInFlight = 0;   // echo notifications posted and not yet delivered
};

// One BluetoothLEDevice object, shared with the services and characteristics made from it.
struct DeviceState {
  size_t Gadget = 0;
  bool Closed = false;    // Close() called
  bool Released = false;  // the device object itself was dropped
  std::map<SimToken, ConnectionStatusChangedHandler> StatusHandlers;
  std::weak_ptr<BluetoothLEDevice> Object;  // the sender passed to the handlers
  bool Alive() const { return !Closed && !Released; }
};

struct CharacteristicState {
  std::shared_ptr<DeviceState> Device;
  uint64_t Generation = 0;
  std::map<SimToken, ValueChangedHandler> Handlers;
};

struct WatcherState {
  bool Started = false;
  std::map<SimToken, AdvertisementReceivedHandler> Handlers;
};

struct Fault {
  SimOp Op;
  int32_t Code;
  int Nth;  // 0: every call
  std::string Gadget;
  std::optional<ErrorDetails> Details;
  int Seen = 0;
};

struct StatusFault {
  GattCommunicationStatus Status;
  int Nth;
  int Seen = 0;
};

class SimWorld {
 public:
  SimWorld(SimScenario scenario, Clock& clock);

  // Everything below is guarded by Mutex unless it says otherwise.
  std::mutex Mutex;
  std::condition_variable Changed;  // calls recorded, writes held
  SimScenario Scenario;
  std::vector<GadgetLink> Links;  // one per gadget of Scenario
  Clock& TimeSource;
  std::optional<SimLinkPacer> Pacer;  // thread-safe itself
  SimDispatcher Dispatcher;           // thread-safe itself

  std::vector<Fault> Faults;
  std::vector<StatusFault> WriteStatusFaults;
  std::vector<SimCall> CallRecord;
  std::vector<SimWrite> WriteRecord;
  std::vector<SimPairing> PairingRecord;
  bool RecordingWrites = true;
  std::function<void(const SimWrite&)> WriteObserver;
  bool WritesHeld = false;
  int HeldWrites = 0;
  bool PairingHeld = false;  // PairAsync waits after its ceremony until released, cancelled, closed
  int HeldPairings = 0;
  bool Cancelled = false;  // CancelPendingCalls: pairing and connecting end with Cancelled
  int WritesAwaitingEchoRoom = 0;
  // A writer that found no room for its echo waits on EchoRoom until this many are in flight.
  static constexpr int EchoRoomMark = SimPlatform::MaxEchoesInFlight / 2;
  std::condition_variable EchoRoom;
  // Counts the changes that may change who gets a notification (a handler added or removed, a
  // link up or down, notifications switched, a device closed or released). Written under
  // Mutex; a run of echo deliveries reads it without the lock and looks at the handlers again
  // when it has moved.
  std::atomic<uint64_t> HandlersChanged{0};
  void HandlersChangedLocked() { HandlersChanged.fetch_add(1, std::memory_order_release); }
  int HandlerFailures = 0;
  SimToken NextToken = 1;
  std::vector<std::weak_ptr<DeviceState>> Devices;
  std::vector<std::weak_ptr<CharacteristicState>> Characteristics;
  std::vector<std::weak_ptr<WatcherState>> Watchers;

  // Records a platform call and throws the fault injected for it, if any. No lock held.
  void Enter(SimOp op, size_t gadget, std::string detail = {});
  void EnterGlobal(SimOp op, std::string detail = {});
  // The same under Mutex, returning the fault due instead of throwing it. The detail is made
  // (detail() called) only while calls are recorded.
  template <typename Detail>
  std::optional<Fault> EnterLocked(SimOp op, size_t gadget, Detail&& detail) {
    static const std::string NoGadget;
    const std::string& name =
        gadget < Scenario.Gadgets.size() ? Scenario.Gadgets[gadget].Name : NoGadget;
    if (RecordingWrites) {
      CallRecord.push_back({op, name, detail()});
      Changed.notify_all();
    }
    std::optional<Fault> due;
    for (Fault& fault : Faults) {
      if (fault.Op != op || (!fault.Gadget.empty() && fault.Gadget != name)) continue;
      ++fault.Seen;
      if (!due && (fault.Nth == 0 || fault.Seen == fault.Nth)) due = fault;
    }
    return due;
  }
  // The nth-write status fault due now, if any; under Mutex.
  std::optional<GattCommunicationStatus> TakeWriteStatusLocked();

  // Gadget lookups; under Mutex. npos when unknown.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t FindByName(const std::string& name);
  size_t FindByAddress(uint64_t address);
  size_t RequireByName(const std::string& name);  // throws std::invalid_argument when unknown
  // Forgets the registrations of objects that are gone; under Mutex.
  void PruneLocked();
  // Gives addresses to new gadgets and a link record to each; under Mutex.
  void AdoptGadgetsLocked();

  // A GATT access connects the gadget when it is in range; under Mutex.
  void ConnectLocked(size_t gadget);
  void DisconnectLocked(size_t gadget);
  bool CharacteristicLiveLocked(const CharacteristicState& c);

  // Runs a handler, counting whatever it throws as that delivery's failure. No lock held.
  template <typename F>
  void RunHandler(F&& call) {
    try {
      call();
    } catch (...) {
      std::lock_guard lock(Mutex);
      ++HandlerFailures;
    }
  }

  // Waits while the gadget has SimPlatform::MaxEchoesInFlight echoes in flight, as a real link
  // holds a write back while the gadget has no room; under Mutex (held again on return). Not
  // on the dispatcher, whose deliveries make the room.
  void WaitForEchoRoomLocked(size_t gadget, std::unique_lock<std::mutex>& lock);

  // Appends the handlers of the gadget's live characteristics, when it has notifications
  // switched on; under Mutex.
  void NotificationHandlersLocked(size_t gadget, std::vector<ValueChangedHandler>& out);

  // Deliveries, posted to the dispatcher. No lock held by the caller.
  void PostNotification(size_t gadget, std::vector<uint8_t> bytes);
  // Echoes of a write: the bytes are copied into echo slots (reused, so a steady stream
  // allocates nothing), each counted in the gadget's EchoesInFlight until it has been delivered
  // or dropped by a dispatcher that is shutting down. QueueEchoLocked takes the slots (under
  // Mutex); PostEchoes hands them to the dispatcher (no lock held).
  struct EchoSlots {
    static constexpr size_t Inline = 4;  // a write of the bridge fits one notification
    uint32_t First[Inline];
    std::vector<uint32_t> More;
    size_t Count = 0;
  };
  void QueueEchoLocked(size_t gadget, std::span<const uint8_t> bytes, EchoSlots& slots);
  void PostEchoes(const EchoSlots& slots);
  void PostStatusEvent(size_t gadget);
  void PostAdvertisement(std::weak_ptr<WatcherState> watcher, AdvertisementReceivedEventArgs args,
                         bool evenWhenStopped);

  // The reports one scan produces, round robin across the in-range gadgets; under Mutex.
  std::vector<AdvertisementReceivedEventArgs> ScanReportsLocked();

 private:
  struct EchoSlot {
    size_t Gadget = 0;
    std::vector<uint8_t> Bytes;  // capacity kept from one echo to the next
  };
  // Runs on the dispatcher: hands a run of echoes to the handlers, in order, and frees their
  // slots. Each echo but the last of a run tells the handlers that the next one follows.
  static void DeliverEchoes(void* world, std::span<const uint64_t> slots);
  // The handlers of the gadget's live, subscribed characteristics, into echoHandlers_.
  void CollectEchoHandlersLocked(size_t gadget);
  void ReleaseEchoSlotLocked(uint32_t slot);

  std::vector<EchoSlot> echoSlots_;      // under Mutex
  std::vector<uint32_t> freeEchoSlots_;  // under Mutex
  // The dispatcher thread's own: the handlers of echoHandlersGadget_ as they were when
  // HandlersChanged read echoHandlersVersion_.
  std::vector<ValueChangedHandler> echoHandlers_;
  size_t echoHandlersGadget_ = 0;
  uint64_t echoHandlersVersion_ = 0;
};

std::string HexAddress(uint64_t address);

}  // namespace quorvane::ble::sim
