#pragma once

// What the link tests (supervisor, release, both data paths) share: a bridge state, a recording
// console, virtual time and the simulated platform in one LinkContext, and a way to bring a
// gadget's link up by hand, the way a successful attempt leaves it, without the attempt.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/sim/sim_platform.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "link/gadget_to_client.h"
#include "link/gatt_link.h"
#include "link/link_context.h"
#include "link/open_gatt_link.h"
#include "support/fake_console.h"
#include "support/manual_clock.h"
#include "support/test_sockets.h"

namespace quorvane::ble::testing {

using quorvane::testing::FakeConsole;

inline sim::SimScenario OneGadget(sim::SimGadget gadget) {
  sim::SimScenario scenario;
  scenario.Gadgets.push_back(std::move(gadget));
  return scenario;
}

class LinkFixture {
 public:
  explicit LinkFixture(sim::SimScenario scenario = sim::EchoScenario())
      : Sim(std::make_unique<sim::SimPlatform>(std::move(scenario), Clock)),
        Link{State, Console, Clock, *Sim, Client} {}

  ~LinkFixture() {
    // The platform's threads end first: its handlers refer to the state and the console.
    Registrations.clear();
    WithdrawLink(State);
    Sim.reset();
    peer_.Reset();
    Client.Drop();
  }

  // Opens the gadget's link as a successful attempt does, into the supervisor's GattLink, and
  // publishes it.
  void OpenLinkByHand(GattLink& gatt, const std::string& gadget = "Quorvane-Sim") {
    gatt.Device = OpenLinkByHand(gatt.NotifyCharacteristic, gadget);
    gatt.Session = CurrentLink(State)->GattSession;
    gatt.ValueChanged = std::move(Registrations.back());
    Registrations.pop_back();
  }

  // Opens the gadget's link as a successful attempt does and publishes it; returns the device.
  // notify receives the notification characteristic, subscribed, feeding OnGadgetNotification.
  std::shared_ptr<BluetoothLEDevice> OpenLinkByHand(std::shared_ptr<GattCharacteristic>& notify,
                                                    const std::string& gadget = "Quorvane-Sim") {
    auto device = Sim->FromBluetoothAddressAsync(Sim->AddressOf(gadget));
    auto session = Sim->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId());
    auto services =
        device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
    auto service = services.Services.at(0);
    auto write =
        service
            ->GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached)
            .Characteristics.at(0);
    notify =
        service
            ->GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached)
            .Characteristics.at(0);
    LinkContext& link = Link;
    Registrations.push_back(
        notify->AddValueChanged([&link](std::span<const uint8_t> value, bool moreFollow) {
          OnGadgetNotification(link, value, moreFollow);
        }));
    notify->WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue::Notify);
    auto ready = std::make_shared<LinkSnapshot>();
    ready->GattSession = session;
    ready->WriteCharacteristic = write;
    ready->GadgetWriteOption = WriteOptionOf(*write);
    ready->ConnectedGadgetName = gadget;
    PublishLink(State, std::move(ready));
    return device;
  }

  // Connects a TCP client stand-in: the bridge's end is installed, the test reads the other.
  SocketHandle ConnectClient() {
    quorvane::testing::SocketPair ends = quorvane::testing::ConnectedPair();
    EXPECT_TRUE(ends.Bridge.Valid());
    Client.Install(ends.Bridge.Release());
    peer_ = std::move(ends.Peer);
    return peer_.Get();
  }

  // What has reached the client so far (without waiting).
  std::vector<uint8_t> ClientReceived() {
    std::string bytes = quorvane::testing::ReceiveAvailable(peer_.Get());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  std::vector<std::string> Lines(FakeConsole::Stream stream) {
    std::vector<std::string> lines;
    for (const auto& write : Console.Writes()) {
      if (write.On == stream) lines.push_back(write.Text);
    }
    return lines;
  }

  std::vector<size_t> WriteSizes() {
    std::vector<size_t> sizes;
    for (const auto& write : Sim->Writes()) sizes.push_back(write.Bytes.size());
    return sizes;
  }

  BridgeState State;
  FakeConsole Console;
  quorvane::testing::ManualClock Clock{/*autoAdvance=*/true};
  ClientChannel Client{State};
  std::unique_ptr<sim::SimPlatform> Sim;
  LinkContext Link;
  std::vector<EventRegistration> Registrations;  // the handlers OpenLinkByHand registered

 private:
  quorvane::testing::OwnedSocket peer_;
};

}  // namespace quorvane::ble::testing
