// The simulated platform keeps the promises of the platform seam that the link code relies on,
// and does what its scripts say.
#include "ble/sim/sim_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/manual_clock.h"

namespace quorvane::ble::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects what a watcher reports. The handler runs on the dispatcher's thread while the test
// reads from its own, so both sides take Mutex.
struct Seen {
  std::mutex Mutex;
  std::vector<AdvertisementReceivedEventArgs> Reports;
  std::vector<std::thread::id> Threads;

  // The handler keeps a pointer to this object, so declare the Seen before the registration: it is
  // then destroyed after it.
  AdvertisementReceivedHandler Handler() {
    return [this](const AdvertisementReceivedEventArgs& args) {
      std::lock_guard lock(Mutex);
      Reports.push_back(args);
      Threads.push_back(std::this_thread::get_id());
    };
  }
  // Takes Mutex itself, so a caller must not hold it already. A report of A at -50 reads "A@-50";
  // one without a name starts with "@".
  std::vector<std::string> Names() {
    std::lock_guard lock(Mutex);
    std::vector<std::string> names;
    for (auto& r : Reports)
      names.push_back(r.LocalName + "@" + std::to_string(r.RawSignalStrengthInDBm));
    return names;
  }
};

// The link tests' view of a linked gadget: device, write and subscribed notify characteristic.
// Echoes of the test's writes may still be queued when a test ends: the destructor lets them
// run before the notification list they append to goes away.
struct Linked {
  SimPlatform& Platform;
  std::mutex Mutex;
  std::vector<std::vector<uint8_t>> Notifications;
  std::shared_ptr<BluetoothLEDevice> Device;
  std::shared_ptr<GattSession> Session;
  std::shared_ptr<GattCharacteristic> Characteristic;
  // Declared after Mutex and Notifications, so the registration is given up before the members its
  // handler uses are destroyed.
  EventRegistration Notified;

  // Takes the same steps as a real link: device, session, service, characteristic, subscription. A
  // missing service or characteristic makes at(0) throw, which fails the test at once.
  Linked(SimPlatform& platform, const std::string& name) : Platform(platform) {
    Device = platform.FromBluetoothAddressAsync(platform.AddressOf(name));
    Session = platform.GattSessionFromDeviceIdAsync(Device->BluetoothDeviceId());
    auto service =
        Device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached)
            .Services.at(0);
    Characteristic =
        service
            ->GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached)
            .Characteristics.at(0);
    // The handler is added before notifications are switched on, so that not even the first can be
    // missed. The bytes are copied because the span only views them.
    Notified = Characteristic->AddValueChanged([this](std::span<const uint8_t> value, bool) {
      std::lock_guard lock(Mutex);
      Notifications.emplace_back(value.begin(), value.end());
    });
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(Characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                  GattClientCharacteristicConfigurationDescriptorValue::Notify),
              GattCommunicationStatus::Success);
  }
  ~Linked() { Platform.Drain(); }
  // A copy would leave the handler pointing at the first object, so copying is ruled out.
  Linked(const Linked&) = delete;
  Linked& operator=(const Linked&) = delete;

  std::vector<size_t> NotificationSizes() {
    std::lock_guard lock(Mutex);
    std::vector<size_t> sizes;
    for (auto& n : Notifications) sizes.push_back(n.size());
    return sizes;
  }
};

// Nothing waits between Stop and the check, so the test passes only if Stop returns after the last
// report has been handled.
TEST(SimPlatform, ScanDeliversEveryReportRoundRobinOnTheDispatcherBeforeStopReturns) {
  SimGadget a = EchoGadget("A");
  a.Reports = {UuidOnlyReport(-70), NameOnlyReport("A", -50), NameOnlyReport("A", -65)};
  SimGadget b = EchoGadget("B");
  b.Rssi = -40;
  SimGadget away = EchoGadget("Away");
  away.InRange = false;
  SimPlatform platform(SimScenario{.Gadgets = {a, b, away}});
  Seen seen;
  auto watcher = platform.CreateAdvertisementWatcher();
  EventRegistration received = watcher->AddReceived(seen.Handler());

  watcher->Start();
  watcher->Stop();

  // The first round takes one report from each gadget in range, A at -70 and B at -40. B has no
  // more, so the next rounds give A's -50 and -65. B has no scripted reports and is heard once, by
  // name, with its Rssi.
  EXPECT_THAT(seen.Names(), ElementsAre("@-70", "B@-40", "A@-50", "A@-65"));
  // Locked only after Names() has returned, since that takes the same non-recursive mutex.
  std::lock_guard lock(seen.Mutex);
  EXPECT_EQ(seen.Reports[0].BluetoothAddress, platform.AddressOf("A"));
  EXPECT_THAT(seen.Reports[0].ServiceUuids, ElementsAre(UartServiceUuid));
  EXPECT_NE(seen.Threads[0], std::this_thread::get_id());
}

TEST(SimPlatform, NothingIsHeardWithoutAWorkingRadioOrAfterStopUnlessScriptedSo) {
  SimPlatform platform(SimScenario{.Radio = RadioState::Off, .Gadgets = {EchoGadget()}});
  Seen seen;
  auto watcher = platform.CreateAdvertisementWatcher();
  EventRegistration received = watcher->AddReceived(seen.Handler());
  watcher->Start();
  watcher->Stop();
  EXPECT_THAT(seen.Names(), IsEmpty());

  // Switching the radio on works; a later scan hears the gadget.
  platform.GetDefaultAdapterAsync()->GetRadio()->SetState(RadioState::On);
  watcher->Start();
  watcher->Stop();
  EXPECT_THAT(seen.Names(), ElementsAre("Quorvane-Sim@-60"));

  // The watcher is already stopped, yet its handler still gets this report: code that scans must
  // cope with one that arrives late.
  platform.SimulateStrayAdvertisement({"Late", {}, 1, -1});
  EXPECT_THAT(seen.Names(), ElementsAre("Quorvane-Sim@-60", "Late@-1"));
}

// The refusal does not throw. SetState returns normally, and only reading State() afterwards shows
// that the radio stayed off.
TEST(SimPlatform, RefusedPowerOnLeavesTheRadioOff) {
  SimPlatform platform(
      SimScenario{.Radio = RadioState::Off, .PowerOn = SimPowerOn::Refused, .Gadgets = {}});
  auto radio = platform.GetDefaultAdapterAsync()->GetRadio();
  radio->SetState(RadioState::On);
  EXPECT_EQ(radio->State(), RadioState::Off);
}

TEST(SimPlatform, EchoGadgetSendsEveryDeliveredWriteBackSplitAtMtuMinusThree) {
  SimGadget gadget = EchoGadget();
  // Three bytes of each PDU are overhead, so 23 leaves 20 for data and the 45 bytes come back as
  // 20, 20 and 5.
  gadget.MaxPduSize = 23;
  SimPlatform platform(SimScenario{.Gadgets = {gadget}});
  Linked link(platform, "Quorvane-Sim");
  std::vector<uint8_t> bytes(45, 0x5A);

  EXPECT_EQ(link.Session->MaxPduSize(), 23);
  EXPECT_EQ(
      link.Characteristic->WriteValueWithOptionAsync(bytes, GattWriteOption::WriteWithResponse),
      GattCommunicationStatus::Success);
  // Echoes arrive on another thread after the write has returned; without this wait the sizes
  // could be read too early.
  platform.Drain();

  EXPECT_THAT(link.NotificationSizes(), ElementsAre(20, 20, 5));
  ASSERT_EQ(platform.Writes().size(), 1u);
  EXPECT_EQ(platform.Writes()[0].Option, GattWriteOption::WriteWithResponse);
  EXPECT_EQ(platform.ReceivedBytes("Quorvane-Sim"), bytes);
  // A write without response must fit one PDU.
  EXPECT_THROW(
      link.Characteristic->WriteValueWithOptionAsync(bytes, GattWriteOption::WriteWithoutResponse),
      PlatformError);
}

TEST(SimPlatform, LinkLossFiresTheStatusHandlerAndKillsTheOldConnectionsObjects) {
  SimPlatform platform;
  Linked link(platform, "Quorvane-Sim");
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> disconnects = 0;
  EventRegistration status =
      link.Device->AddConnectionStatusChanged([&](BluetoothLEDevice& sender) {
        if (sender.ConnectionStatus() == BluetoothConnectionStatus::Disconnected) ++disconnects;
      });
  ASSERT_EQ(link.Device->ConnectionStatus(), BluetoothConnectionStatus::Connected);

  platform.SimulateLinkLoss("Quorvane-Sim");

  // Checked without a Drain: the status handler has run by the time SimulateLinkLoss returns.
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(platform.IsConnected("Quorvane-Sim"));
  uint8_t byte = 1;
  // A lost link shows as a status, not an exception. Only after Close does using the device throw,
  // as checked below.
  EXPECT_EQ(link.Characteristic->WriteValueWithOptionAsync({&byte, 1},
                                                           GattWriteOption::WriteWithoutResponse),
            GattCommunicationStatus::Unreachable);
  platform.SimulateNotification("Quorvane-Sim", std::vector<uint8_t>{1, 2});
  EXPECT_THAT(link.NotificationSizes(), IsEmpty());

  // Once closed, a device's handlers never run again; a new link works.
  link.Device->Close();
  EXPECT_THROW(link.Device->ConnectionStatus(), PlatformError);
  Linked again(platform, "Quorvane-Sim");
  platform.SimulateLinkLoss("Quorvane-Sim");
  // The first registration is still held here, so the count stays at 1 because its device is
  // closed, not because the handler was removed.
  EXPECT_EQ(disconnects, 1);
}

// One row: the kind of ceremony the gadget asks for, what the handler does with the request, and
// the result PairAsync must then return.
struct PairingCase {
  const char* Name;
  uint32_t Kind;
  std::function<void(DevicePairingRequestedEventArgs&)> Answer;
  DevicePairingResultStatus Expected;
};

class SimPairingCeremony : public ::testing::TestWithParam<PairingCase> {};

TEST_P(SimPairingCeremony, JudgesTheAnswerOnAThreadOfItsOwn) {
  SimGadget gadget = PinGadget("Quorvane-Pin", "482913");
  gadget.PairingKind = GetParam().Kind;
  SimPlatform platform(SimScenario{.Gadgets = {gadget}});
  auto device = platform.FromBluetoothAddressAsync(platform.AddressOf("Quorvane-Pin"));
  auto pairing = device->CustomPairing();
  // A plain variable will do: the ceremony's thread writes it before PairAsync returns, and the
  // test reads it only afterwards.
  std::thread::id handlerThread;
  EventRegistration requested =
      pairing->AddPairingRequested([&](DevicePairingRequestedEventArgs& args) {
        handlerThread = std::this_thread::get_id();
        GetParam().Answer(args);
      });

  auto status = pairing->PairAsync(13, DevicePairingProtectionLevel::EncryptionAndAuthentication);

  EXPECT_EQ(status, GetParam().Expected);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  bool paired = status == DevicePairingResultStatus::Paired;
  EXPECT_EQ(platform.IsPaired("Quorvane-Pin"), paired);
  // An attempt is recorded whether it succeeds or fails, along with the kinds the caller offered.
  ASSERT_EQ(platform.Pairings().size(), 1u);
  EXPECT_EQ(platform.Pairings()[0].KindsOffered, 13u);
}

void AcceptPlain(DevicePairingRequestedEventArgs& args) {
  args.Accept();
}

// Only an explicit Accept pairs. A handler that returns without answering and one that throws both
// end in AuthenticationFailure, and the exception does not reach the caller of PairAsync.
INSTANTIATE_TEST_SUITE_P(
    Table, SimPairingCeremony,
    ::testing::Values(PairingCase{"ConfirmedMatchShowsThePin", DevicePairingKinds::ConfirmPinMatch,
                                  [](auto& args) {
                                    EXPECT_EQ(args.Pin(), "482913");
                                    args.Accept();
                                  },
                                  DevicePairingResultStatus::Paired},
                      PairingCase{"UnansweredMatch", DevicePairingKinds::ConfirmPinMatch,
                                  [](auto&) {}, DevicePairingResultStatus::AuthenticationFailure},
                      PairingCase{"ConfirmOnly", DevicePairingKinds::ConfirmOnly, AcceptPlain,
                                  DevicePairingResultStatus::Paired},
                      PairingCase{"HandlerThrows", DevicePairingKinds::ConfirmOnly,
                                  [](auto&) { ThrowPlatformError(ErrorCodes::Fail); },
                                  DevicePairingResultStatus::AuthenticationFailure}),
    [](const auto& info) { return info.param.Name; });

TEST(SimPlatform, FaultsHitOnlyTheirCallAndWriteStatusesOnlyTheirWrite) {
  SimPlatform platform(SimScenario{.Gadgets = {EchoGadget("A"), EchoGadget("B")}});
  // Fails the second DeviceName call made on B. Calls on A are not counted: the order below is A,
  // B, A, B, and only the last of these throws. The fault is then used up, so B's third call
  // works.
  platform.FailCall(SimOp::DeviceName, ErrorCodes::NotFound, 2, "B");
  auto a = platform.FromBluetoothAddressAsync(platform.AddressOf("A"));
  auto b = platform.FromBluetoothAddressAsync(platform.AddressOf("B"));
  EXPECT_EQ(a->Name(), "A");
  EXPECT_EQ(b->Name(), "B");
  EXPECT_EQ(a->Name(), "A");
  try {
    b->Name();
    ADD_FAILURE() << "the second Name() of B should have thrown";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::NotFound);
  }
  EXPECT_EQ(b->Name(), "B");

  Linked link(platform, "A");
  // Gives the second write from here on this status; the writes before and after it succeed.
  platform.CompleteWriteWith(GattCommunicationStatus::ProtocolError, 2);
  uint8_t byte = 7;
  std::vector<GattCommunicationStatus> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(link.Characteristic->WriteValueWithOptionAsync(
        {&byte, 1}, GattWriteOption::WriteWithoutResponse));
  }
  EXPECT_THAT(statuses,
              ElementsAre(GattCommunicationStatus::Success, GattCommunicationStatus::ProtocolError,
                          GattCommunicationStatus::Success));
  // Three writes were made but two bytes arrived: the write that completed with ProtocolError
  // delivered nothing.
  EXPECT_EQ(platform.ReceivedBytes("A").size(), 2u);
}

TEST(SimPlatform, EchoGadgetHoldsWritesBackWhileItsEchoesAreOnTheirWayAndPassesThemOnInRuns) {
  SimPlatform platform;
  Linked link(platform, "Quorvane-Sim");
  // A handler that waits to be released keeps every echo after the first on its way.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<bool> moreFollows;  // the blocking handler's, in order
  // Declared after the mutex, the condition and the flags it captures, so it is removed before
  // they are destroyed.
  EventRegistration blocking =
      link.Characteristic->AddValueChanged([&](std::span<const uint8_t>, bool moreFollow) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        moreFollows.push_back(moreFollow);
      });
  // 22 more than may be in flight, so the writer is bound to be held back while the handler
  // blocks.
  constexpr int Writes = SimPlatform::MaxEchoesInFlight + 22;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; i <= Writes; ++i) {
      const auto byte = static_cast<uint8_t>(i);
      link.Characteristic->WriteValueWithOptionAsync({&byte, 1},
                                                     GattWriteOption::WriteWithoutResponse);
      ++written;
    }
  });

  // Not an ASSERT: returning here would destroy a thread that was never joined, which ends the
  // whole program.
  bool held = platform.WaitForWritesAwaitingEchoRoom(1, std::chrono::seconds(5));
  EXPECT_TRUE(held);
  // The count is exact, not a race: the writer adds one only after a write returns, and the write
  // after the last permitted one is the one being held.
  EXPECT_EQ(written.load(), SimPlatform::MaxEchoesInFlight);
  {
    // Set under the lock, so the handler cannot check the flag, miss the notification and then
    // wait for ever.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Join comes before Drain: only when the writer is done are all echoes queued for Drain to wait
  // for.
  writer.join();
  platform.Drain();

  EXPECT_EQ(written.load(), Writes);
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 1; i <= Writes; ++i) expected.push_back({static_cast<uint8_t>(i)});
  {
    std::lock_guard lock(link.Mutex);
    EXPECT_EQ(link.Notifications, expected);  // nothing lost, nothing reordered
  }
  // The echoes that queued up behind the blocked one came as runs: each but the last of a run
  // said that another follows, and the last echo of all ended one.
  std::lock_guard lock(mutex);
  ASSERT_EQ(moreFollows.size(), static_cast<size_t>(Writes));
  // How many echoes share a run depends on timing, so the test asks only that at least one
  // announced a successor.
  EXPECT_GT(std::count(moreFollows.begin(), moreFollows.end(), true), 0);
  EXPECT_FALSE(moreFollows.back());
}

TEST(SimPlatform, PacedLinkMovesPacketsPerEventEachConnectionInterval) {
  // The clock moves on by itself when the platform waits, so the test takes no real time and can
  // compare exact times.
  quorvane::testing::ManualClock clock(/*autoAdvance=*/true);
  SimGadget gadget = EchoGadget();
  // Without echoes, the test's own writes are the only data on the link.
  gadget.Echo = false;
  SimPlatform platform(
      SimScenario{.Timing = SimLinkTiming{std::chrono::microseconds(7500), 2}, .Gadgets = {gadget}},
      clock);
  Linked link(platform, "Quorvane-Sim");
  uint8_t byte = 0;
  // Taken after Linked has connected, so the setup does not count towards the times.
  const auto start = clock.Now();
  std::vector<std::chrono::microseconds> done;
  auto write = [&](GattWriteOption option) {
    link.Characteristic->WriteValueWithOptionAsync({&byte, 1}, option);
    done.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock.Now() - start));
  };

  for (int i = 0; i < 5; ++i) write(GattWriteOption::WriteWithoutResponse);
  write(GattWriteOption::WriteWithResponse);

  using us = std::chrono::microseconds;
  // Two packets fit each 7500 µs event: writes one and two finish at 0, three and four at 7500,
  // and the fifth at 15000. The sixth waits for its response, so it finishes one interval later,
  // at 22500, although the event at 15000 had room for a second packet.
  EXPECT_THAT(done, ElementsAre(us(0), us(0), us(7500), us(7500), us(15000), us(22500)));
}

}  // namespace
}  // namespace quorvane::ble::sim
