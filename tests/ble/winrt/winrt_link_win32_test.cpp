// The link code on the WinRT backend and the fake runtime, once end to end: a first pairing by
// PIN, the GATT set-up, a client block written in chunks of the session's PDU size less 3, and
// the release, after which the runtime's objects hold no handler and no reference.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/winrt/fake_bluetooth_fixture.h"
#include "core/bridge_state.h"
#include "core/client_channel.h"
#include "link/client_to_gadget.h"
#include "link/connect_gadget.h"
#include "link/gatt_link.h"
#include "link/link_context.h"
#include "link/release_gatt_link.h"
#include "support/fake_console.h"
#include "support/manual_clock.h"

namespace quorvane::ble::winrt {
namespace {

using quorvane::testing::FakeConsole;
using quorvane::testing::ManualClock;

using WinrtLinkTest = fake::FakeBluetoothTest;

TEST_F(WinrtLinkTest, FirstPairingGattSetUpChunkedWritesAndRelease) {
  constexpr uint64_t Address = 0xC0FFEE000001;
  auto gadget = bluetooth_->AddDevice(Address, "Quorvane Gadget", 247);
  auto uart = bluetooth_->AddUart(gadget, GattCharacteristicProperties::Write |
                                              GattCharacteristicProperties::WriteWithoutResponse |
                                              GattCharacteristicProperties::Notify);
  gadget->custom->kind = DevicePairingKinds::ProvidePin;
  gadget->custom->expectedPin = "123456";
  {
    BridgeState state;
    FakeConsole console;
    ManualClock clock;
    ClientChannel client{state};
    LinkContext link{state, console, clock, *platform_, client};
    GattLink gatt;
    console.Type("123456\n");

    bool connected = false;
    std::thread attempt([&] { connected = ConnectGadget(link, gatt); });
    EXPECT_TRUE(clock.WaitForSleepers(1));  // the scan window
    auto watcher = bluetooth_->Watcher(0);
    if (watcher) {
      runtime_.Post([&] { watcher->Advertise(Address, "Quorvane Gadget", {}, -60); });
      runtime_.Drain();
    }
    clock.Advance(std::chrono::seconds(3));
    attempt.join();
    watcher.Reset();

    ASSERT_TRUE(connected) << console.AllOut() << console.AllErr();
    const std::string out = console.AllOut();
    EXPECT_NE(out.find("[?] Enter the 6-digit PIN for your gadget: "), std::string::npos);
    EXPECT_NE(out.find("[+] Paired and bonded with PC!\n"), std::string::npos);
    EXPECT_NE(out.find("[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"), std::string::npos);
    EXPECT_EQ(gadget->custom->lastRequest->acceptedPin, "123456");
    EXPECT_EQ(gadget->askedServiceMode, 1);
    EXPECT_EQ(uart->descriptorWrites, std::vector<int32_t>{1});
    EXPECT_EQ(uart->protectionLevel, 3);
    EXPECT_TRUE(bluetooth_->SessionOf(gadget)->maintainConnection);

    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
    WriteToGadget(state, console, block.data(), static_cast<int32_t>(block.size()));
    const auto writes = uart->Writes();
    ASSERT_EQ(writes.size(), 3u);
    std::vector<uint8_t> written;
    for (const auto& write : writes) {
      EXPECT_EQ(write.Option, 1);  // the characteristic offers writes without response
      written.insert(written.end(), write.Bytes.begin(), write.Bytes.end());
    }
    EXPECT_EQ(writes[0].Bytes.size(), 244u);
    EXPECT_EQ(writes[1].Bytes.size(), 244u);
    EXPECT_EQ(writes[2].Bytes.size(), 24u);
    EXPECT_EQ(written, block);

    ReleaseGattLink(state, console, gatt);
    EXPECT_EQ(uart->valueChanged.Count(), 0u);
    EXPECT_EQ(bluetooth_->SessionOf(gadget)->closes.load(), 1);
    EXPECT_GE(gadget->closes.load(), 1);
  }
  // The fixture then counts every reference the backend took: none may be left.
}

}  // namespace
}  // namespace quorvane::ble::winrt
