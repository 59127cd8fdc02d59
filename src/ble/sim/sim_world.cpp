#include "ble/sim/sim_world.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quorvane::ble::sim {

namespace {

// The ATT header takes 3 bytes of each PDU; 23 is the smallest MTU a link may have.
constexpr size_t kAttHeader = 3;
constexpr uint16_t kMinimumMtu = 23;

}  // namespace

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

void SimWorld::ConnectLocked(size_t gadget) {
  GadgetLink& link = Links[gadget];
  if (!Scenario.Gadgets[gadget].InRange || link.Connected) return;
  link.Connected = true;
  ++link.Generation;
  link.Subscribed = false;
}

void SimWorld::DisconnectLocked(size_t gadget) {
  Links[gadget].Connected = false;
  Links[gadget].Subscribed = false;
}

bool SimWorld::CharacteristicLiveLocked(const CharacteristicState& c) {
  const GadgetLink& link = Links[c.Device->Gadget];
  return !c.Device->Closed && link.Connected && c.Generation == link.Generation;
}

void SimWorld::WaitForEchoRoomLocked(size_t gadget, std::unique_lock<std::mutex>& lock) {
  auto room = [&] { return Links[gadget].EchoesInFlight < SimPlatform::MaxEchoesInFlight; };
  if (room() || Dispatcher.OnDispatcherThread()) return;
  ++WritesAwaitingEchoRoom;
  Changed.notify_all();
  Changed.wait(lock, room);
  --WritesAwaitingEchoRoom;
}

void SimWorld::PostNotification(size_t gadget, std::vector<uint8_t> bytes) {
  Dispatcher.Post([this, gadget, bytes = std::move(bytes)] {
    if (Pacer) Pacer->TakeSlot(false);
    std::vector<ValueChangedHandler> handlers;
    {
      std::lock_guard lock(Mutex);
      if (!Links[gadget].Subscribed) return;
      for (auto& weak : Characteristics) {
        auto c = weak.lock();
        if (!c || c->Device->Gadget != gadget || !CharacteristicLiveLocked(*c)) continue;
        for (auto& [token, handler] : c->Handlers) handlers.push_back(handler);
      }
    }
    for (auto& handler : handlers) RunHandler([&] { handler(bytes); });
  });
}

void SimWorld::QueueEchoLocked(size_t gadget, std::span<const uint8_t> bytes, EchoSlots& slots) {
  const SimGadget& script = Scenario.Gadgets[gadget];
  if (!script.Echo || !Links[gadget].Subscribed) return;
  // Split at the gadget's MTU less the 3-byte ATT header.
  const size_t piece = std::max(script.MaxPduSize, kMinimumMtu) - kAttHeader;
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

void SimWorld::PostEchoes(const EchoSlots& slots) {
  for (size_t i = 0; i < slots.Count; ++i) {
    const uint32_t slot =
        i < EchoSlots::Inline ? slots.First[i] : slots.More[i - EchoSlots::Inline];
    if (!Dispatcher.PostCall(&SimWorld::DeliverEcho, this, slot)) {
      // The dispatcher is shutting down: the echo is never delivered.
      std::lock_guard lock(Mutex);
      ReleaseEchoSlotLocked(slot);
    }
  }
}

void SimWorld::DeliverEcho(void* self, uint64_t slotArg) {
  SimWorld& world = *static_cast<SimWorld*>(self);
  const auto slot = static_cast<uint32_t>(slotArg);
  if (world.Pacer) world.Pacer->TakeSlot(false);
  std::span<const uint8_t> bytes;
  {
    std::lock_guard lock(world.Mutex);
    const EchoSlot& echo = world.echoSlots_[slot];
    // The slot's storage stays put until it is released below, even if the list of slots
    // grows meanwhile (a moved vector keeps its buffer).
    bytes = echo.Bytes;
    if (world.Links[echo.Gadget].Subscribed) {
      for (auto& weak : world.Characteristics) {
        auto c = weak.lock();
        if (!c || c->Device->Gadget != echo.Gadget || !world.CharacteristicLiveLocked(*c)) {
          continue;
        }
        for (auto& [token, handler] : c->Handlers) world.echoHandlers_.push_back(handler);
      }
    }
  }
  for (auto& handler : world.echoHandlers_) world.RunHandler([&] { handler(bytes); });
  world.echoHandlers_.clear();
  std::lock_guard lock(world.Mutex);
  world.ReleaseEchoSlotLocked(slot);
}

void SimWorld::ReleaseEchoSlotLocked(uint32_t slot) {
  freeEchoSlots_.push_back(slot);
  --Links[echoSlots_[slot].Gadget].EchoesInFlight;
  if (WritesAwaitingEchoRoom > 0) Changed.notify_all();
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
