#pragma once

// What the connection-attempt tests share: a bridge state, a recording console, virtual time
// (the 3-second scan passes at once) and the simulated platform, wired into one LinkContext.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/sim/sim_platform.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "link/connect_gadget.h"
#include "link/gatt_link.h"
#include "link/link_context.h"
#include "support/fake_console.h"
#include "support/manual_clock.h"

namespace quorvane::ble::testing {

using quorvane::testing::FakeConsole;
using Stream = FakeConsole::Stream;

// A console in front of a FakeConsole that lets a test act at the moment of a write or a read
// (look at the title when a line appears, make a read fail).
class HookedConsole final : public Console {
 public:
  explicit HookedConsole(FakeConsole& inner) : inner_(inner) {}

  std::function<void(std::string_view)> BeforeOut;
  std::function<void()> BeforeRead;

  void Out(std::string_view text) override {
    if (BeforeOut) BeforeOut(text);
    inner_.Out(text);
  }
  void Err(std::string_view text) override { inner_.Err(text); }
  void SetTitle(std::string_view title) override { inner_.SetTitle(title); }
  std::optional<std::string> ReadWord() override {
    if (BeforeRead) BeforeRead();
    return inner_.ReadWord();
  }
  std::optional<std::string> ReadChar() override {
    if (BeforeRead) BeforeRead();
    return inner_.ReadChar();
  }

 private:
  FakeConsole& inner_;
};

class ConnectHarness {
 public:
  explicit ConnectHarness(sim::SimScenario scenario = sim::EchoScenario())
      : Sim(std::make_unique<sim::SimPlatform>(std::move(scenario), Clock)),
        Link{State, Hooked, Clock, *Sim, Client} {}

  ~ConnectHarness() {
    // Let the platform's threads end before the objects their handlers refer to go away.
    Gatt = {};
    Watcher.reset();
    WithdrawLink(State);
    Sim.reset();
  }

  bool Connect(const std::string& filter = "Quorvane") {
    State.GadgetNameFilter = filter;
    return ConnectGadget(Link, Gatt);
  }

  sim::SimPlatform& Platform() { return *Sim; }

  // The writes to one stream, one entry per write, in order.
  std::vector<std::string> Lines(Stream stream) {
    std::vector<std::string> lines;
    for (const auto& write : Console.Writes())
      if (write.On == stream) lines.push_back(write.Text);
    return lines;
  }

  BridgeState State;
  FakeConsole Console;
  HookedConsole Hooked{Console};
  quorvane::testing::ManualClock Clock{/*autoAdvance=*/true};
  ClientChannel Client{State};
  std::unique_ptr<sim::SimPlatform> Sim;
  LinkContext Link;
  GattLink Gatt;  // what the attempt left, as the supervisor holds it
  std::shared_ptr<BluetoothLEAdvertisementWatcher> Watcher;  // when a test runs SelectGadget
};

// An unpaired gadget that is accepted without a question (ConfirmOnly).
inline sim::SimGadget UnpairedGadget(const std::string& name, int16_t rssi) {
  sim::SimGadget gadget = sim::EchoGadget(name);
  gadget.Paired = false;
  gadget.PairingKind = DevicePairingKinds::ConfirmOnly;
  gadget.Rssi = rssi;
  return gadget;
}

inline sim::SimScenario ScenarioWith(std::vector<sim::SimGadget> gadgets) {
  sim::SimScenario scenario;
  scenario.Gadgets = std::move(gadgets);
  return scenario;
}

inline std::string ScanLine(const std::string& filter = "Quorvane") {
  return "\n[*] Scanning BLE for \"" + filter + "\" or UUID 6E400001 (3 seconds)...\n";
}

}  // namespace quorvane::ble::testing
