/*
 * Holds the state that the simulated objects share and delivers their events. Platform calls pass
 * through Enter, where an injected fault may be thrown; methods ending in Locked rely on the
 * caller for Mutex once the world is shared. Events are posted to the dispatcher, which gathers
 * the handlers under the lock and runs them without it, so a handler may call back into the world.
 * An echo is queued in a slot under the lock, posted after the lock is released, and gives its
 * slot back once delivered.
 */
#include "ble/sim/sim_world.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quorvane::ble::sim {

namespace {

// The ATT header takes 3 bytes of each PDU; 23 is the smallest MTU a link may have.
constexpr size_t AttHeader = 3;
constexpr uint16_t MinimumMtu = 23;

}  // namespace

// Pads to 12 lower-case digits: 0xC0FFEE000001 gives "c0ffee000001", and 0x1 gives "000000000001".
std::string HexAddress(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(address));
  return text;
}

SimWorld::SimWorld(SimScenario scenario, Clock& clock)
    : Scenario(std::move(scenario)), TimeSource(clock) {
  if (Scenario.Timing) Pacer.emplace(clock, *Scenario.Timing);
  AdoptGadgetsLocked();
}

// An address of 0 becomes the base plus the index, so the third gadget (index 2) gets
// 0xC0FFEE000003. Links runs parallel to Gadgets: one index serves both, and resizing keeps the
// links of earlier gadgets.
void SimWorld::AdoptGadgetsLocked() {
  for (size_t i = 0; i < Scenario.Gadgets.size(); ++i) {
    if (Scenario.Gadgets[i].Address == 0) Scenario.Gadgets[i].Address = 0xC0FFEE000001ull + i;
  }
  Links.resize(Scenario.Gadgets.size());
}

void SimWorld::PruneLocked() {
  auto prune = [](auto& list) {
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
  };
  prune(Devices);
  prune(Characteristics);
  prune(Watchers);
}

// The fault is chosen under the lock but thrown after its release, when waiters on Changed have
// been notified.
void SimWorld::Enter(SimOp op, size_t gadget, std::string detail) {
  std::optional<Fault> due;
  {
    std::lock_guard lock(Mutex);
    due = EnterLocked(op, gadget, [&detail] { return std::move(detail); });
    Changed.notify_all();
  }
  if (due) ThrowPlatformError(due->Code, due->Details);
}

void SimWorld::EnterGlobal(SimOp op, std::string detail) {
  Enter(op, npos, std::move(detail));
}

// Every fault counts this write, even after one has matched, so each Nth counts from when that
// fault was added. With faults for writes 1 and 2, the first write takes the first status and the
// second write the other. When two match at once, the earlier in the list wins.
std::optional<GattCommunicationStatus> SimWorld::TakeWriteStatusLocked() {
  std::optional<GattCommunicationStatus> due;
  for (StatusFault& fault : WriteStatusFaults) {
    ++fault.Seen;
    if (!due && (fault.Nth == 0 || fault.Seen == fault.Nth)) due = fault.Status;
  }
  return due;
}

size_t SimWorld::FindByName(const std::string& name) {
  for (size_t i = 0; i < Scenario.Gadgets.size(); ++i) {
    if (Scenario.Gadgets[i].Name == name) return i;
  }
  return npos;
}

size_t SimWorld::FindByAddress(uint64_t address) {
  for (size_t i = 0; i < Scenario.Gadgets.size(); ++i) {
    if (Scenario.Gadgets[i].Address == address) return i;
  }
  return npos;
}

size_t SimWorld::RequireByName(const std::string& name) {
  size_t index = FindByName(name);
  if (index == npos) throw std::invalid_argument("no simulated gadget named " + name);
  return index;
}

// Does nothing when the gadget is out of range or already linked. A new link gets a new generation
// and starts unsubscribed, so the bridge has to subscribe again after a reconnect.
void SimWorld::ConnectLocked(size_t gadget) {
  GadgetLink& link = Links[gadget];
  if (!Scenario.Gadgets[gadget].InRange || link.Connected) return;
  link.Connected = true;
  ++link.Generation;
  link.Subscribed = false;
  HandlersChangedLocked();
}

void SimWorld::DisconnectLocked(size_t gadget) {
  Links[gadget].Connected = false;
  Links[gadget].Subscribed = false;
  HandlersChangedLocked();
}

// A characteristic found on generation 1 stays dead after a reconnect has made it 2, although the
// gadget is connected again.
bool SimWorld::CharacteristicLiveLocked(const CharacteristicState& c) {
  const GadgetLink& link = Links[c.Device->Gadget];
  return !c.Device->Closed && link.Connected && c.Generation == link.Generation;
}

// The dispatcher thread never waits here: it delivers the echoes, so it would be waiting for
// itself. The wait releases the lock, so the link may have changed by the time this returns. The
// limit is tested before a write is split, so one long write can exceed it.
void SimWorld::WaitForEchoRoomLocked(size_t gadget, std::unique_lock<std::mutex>& lock) {
  if (Links[gadget].EchoesInFlight < SimPlatform::MaxEchoesInFlight ||
      Dispatcher.OnDispatcherThread()) {
    return;
  }
  // Once full, a writer waits until half the echoes have been delivered: one wake-up per run
  // of deliveries rather than one per echo.
  ++WritesAwaitingEchoRoom;
  Changed.notify_all();
  EchoRoom.wait(lock, [&] { return Links[gadget].EchoesInFlight <= EchoRoomMark; });
  --WritesAwaitingEchoRoom;
}

// Handlers are looked up at delivery, so a link lost or a handler removed while this was queued is
// respected. The pacer's slot is taken before the lock, because waiting for it must not block
// other calls.
void SimWorld::PostNotification(size_t gadget, std::vector<uint8_t> bytes) {
  Dispatcher.Post([this, gadget, bytes = std::move(bytes)] {
    if (Pacer) Pacer->TakeSlot(false);
    std::vector<ValueChangedHandler> handlers;
    {
      std::lock_guard lock(Mutex);
      NotificationHandlersLocked(gadget, handlers);
    }
    for (auto& handler : handlers) RunHandler([&] { handler(bytes, false); });
  });
}

// Slots count as in flight from here on, so the caller must hand them to PostEchoes, or their room
// is never given back.
void SimWorld::QueueEchoLocked(size_t gadget, std::span<const uint8_t> bytes, EchoSlots& slots) {
  const SimGadget& script = Scenario.Gadgets[gadget];
  if (!script.Echo || !Links[gadget].Subscribed) return;
  // Split at the gadget's MTU less the 3-byte ATT header.
  const size_t piece = std::max(script.MaxPduSize, MinimumMtu) - AttHeader;
  // With a MaxPduSize of 247 the piece is 244, so 500 bytes become 244, 244 and 12. The minimum
  // MTU keeps the step at 20 or more, even for a scripted size of 0. An empty write gives no echo.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    auto part = bytes.subspan(at, std::min(piece, bytes.size() - at));
    uint32_t slot;
    if (!freeEchoSlots_.empty()) {
      slot = freeEchoSlots_.back();
      freeEchoSlots_.pop_back();
    } else {
      slot = static_cast<uint32_t>(echoSlots_.size());
      echoSlots_.emplace_back();
    }
    echoSlots_[slot].Gadget = gadget;
    // A reused slot keeps its buffer, so assigning usually needs no allocation.
    echoSlots_[slot].Bytes.assign(part.begin(), part.end());
    ++Links[gadget].EchoesInFlight;
    if (slots.Count < EchoSlots::Inline) {
      slots.First[slots.Count] = slot;
    } else {
      slots.More.push_back(slot);
    }
    ++slots.Count;
  }
}

// Call without Mutex held: a failed post locks it to release the slot.
void SimWorld::PostEchoes(const EchoSlots& slots) {
  for (size_t i = 0; i < slots.Count; ++i) {
    const uint32_t slot =
        i < EchoSlots::Inline ? slots.First[i] : slots.More[i - EchoSlots::Inline];
    if (!Dispatcher.PostCall(&SimWorld::DeliverEchoes, this, slot)) {
      // The dispatcher is shutting down: the echo is never delivered.
      std::lock_guard lock(Mutex);
      ReleaseEchoSlotLocked(slot);
    }
  }
}

void SimWorld::NotificationHandlersLocked(size_t gadget, std::vector<ValueChangedHandler>& out) {
  if (!Links[gadget].Subscribed) return;
  for (auto& weak : Characteristics) {
    auto c = weak.lock();
    if (!c || c->Device->Gadget != gadget || !CharacteristicLiveLocked(*c)) continue;
    for (auto& [token, handler] : c->Handlers) out.push_back(handler);
  }
}

void SimWorld::CollectEchoHandlersLocked(size_t gadget) {
  echoHandlers_.clear();
  echoHandlersGadget_ = gadget;
  // Read under the lock that connects, disconnects and registrations hold when they move the
  // counter, so the version matches the list gathered next.
  echoHandlersVersion_ = HandlersChanged.load(std::memory_order_acquire);
  NotificationHandlersLocked(gadget, echoHandlers_);
}

// Delivers a run of echoes on the dispatcher thread, taking the lock once to find the bytes and
// once to free the slots, plus once for each new look at the handlers. The run must hold at least
// one slot and at most MaxRun.
void SimWorld::DeliverEchoes(void* self, std::span<const uint64_t> slots) {
  SimWorld& world = *static_cast<SimWorld*>(self);
  // The slots' storage stays put until they are released below, even if the list of slots
  // grows meanwhile (a moved vector keeps its buffer).
  std::span<const uint8_t> bytes[SimDispatcher::MaxRun];
  size_t gadgets[SimDispatcher::MaxRun] = {};
  {
    std::lock_guard lock(world.Mutex);
    for (size_t i = 0; i < slots.size(); ++i) {
      const EchoSlot& echo = world.echoSlots_[static_cast<uint32_t>(slots[i])];
      bytes[i] = echo.Bytes;
      gadgets[i] = echo.Gadget;
    }
    world.CollectEchoHandlersLocked(gadgets[0]);
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (world.Pacer) world.Pacer->TakeSlot(false);
    // A removed registration, a link that changed or another gadget's echo: look again.
    if (gadgets[i] != world.echoHandlersGadget_ ||
        world.HandlersChanged.load(std::memory_order_acquire) != world.echoHandlersVersion_) {
      std::lock_guard lock(world.Mutex);
      world.CollectEchoHandlersLocked(gadgets[i]);
    }
    // The next one of the run goes to the same handlers when it is the same gadget's. On a
    // paced link each echo waits for a slot of its own: none is held back for the next.
    const bool moreFollow = !world.Pacer && i + 1 < slots.size() && gadgets[i + 1] == gadgets[i];
    for (auto& handler : world.echoHandlers_) {
      world.RunHandler([&] { handler(bytes[i], moreFollow); });
    }
  }
  // Drops the copies, so that removed handlers and what they captured do not live on until the
  // next run.
  world.echoHandlers_.clear();
  std::lock_guard lock(world.Mutex);
  for (uint64_t slot : slots) world.ReleaseEchoSlotLocked(static_cast<uint32_t>(slot));
}

void SimWorld::ReleaseEchoSlotLocked(uint32_t slot) {
  freeEchoSlots_.push_back(slot);
  // The count falls by one at a time, so it cannot skip the mark, and the test for equality wakes
  // the writers once per descent.
  const int inFlight = --Links[echoSlots_[slot].Gadget].EchoesInFlight;
  if (WritesAwaitingEchoRoom > 0 && inFlight == EchoRoomMark) EchoRoom.notify_all();
}

void SimWorld::PostStatusEvent(size_t gadget) {
  Dispatcher.Post([this, gadget] {
    std::vector<std::pair<std::shared_ptr<BluetoothLEDevice>, ConnectionStatusChangedHandler>>
        calls;
    {
      std::lock_guard lock(Mutex);
      for (auto& weak : Devices) {
        auto device = weak.lock();
        if (!device || device->Gadget != gadget || !device->Alive()) continue;
        // The strong reference keeps the device object alive until its handlers have run, even if
        // its owner lets go meanwhile.
        auto object = device->Object.lock();
        if (!object) continue;
        for (auto& [token, handler] : device->StatusHandlers) calls.emplace_back(object, handler);
      }
    }
    for (auto& [object, handler] : calls) RunHandler([&] { handler(*object); });
  });
}

void SimWorld::PostAdvertisement(std::weak_ptr<WatcherState> watcher,
                                 AdvertisementReceivedEventArgs args, bool evenWhenStopped) {
  Dispatcher.Post([this, watcher = std::move(watcher), args = std::move(args), evenWhenStopped] {
    std::vector<AdvertisementReceivedHandler> handlers;
    {
      std::lock_guard lock(Mutex);
      auto state = watcher.lock();
      // Judged when the report is delivered, not when it was posted.
      if (!state || (!state->Started && !evenWhenStopped)) return;
      for (auto& [token, handler] : state->Handlers) handlers.push_back(handler);
    }
    for (auto& handler : handlers) RunHandler([&] { handler(args); });
  });
}

std::vector<AdvertisementReceivedEventArgs> SimWorld::ScanReportsLocked() {
  std::vector<std::vector<AdvertisementReceivedEventArgs>> perGadget;
  for (const SimGadget& gadget : Scenario.Gadgets) {
    if (!gadget.InRange) continue;
    std::vector<SimReport> reports = gadget.Reports;
    if (reports.empty()) reports.push_back({gadget.Name, {UartServiceUuid}, gadget.Rssi});
    auto& list = perGadget.emplace_back();
    for (const SimReport& report : reports) {
      list.push_back({report.LocalName, report.ServiceUuids, gadget.Address, report.Rssi});
    }
  }
  std::vector<AdvertisementReceivedEventArgs> out;
  // Reports a1 and a2 of one gadget and b1 of the next come out as a1, b1, a2. The round that adds
  // nothing ends the loop, which with no gadget in range is the first.
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (auto& list : perGadget) {
      if (round < list.size()) {
        out.push_back(list[round]);
        any = true;
      }
    }
    if (!any) return out;
  }
}

}  // namespace quorvane::ble::sim
