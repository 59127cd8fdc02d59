// The WinRT backend against the fake runtime: what the backend adds to the link code, call by
// call (the link code itself is tested on the simulated platform).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/platform_error.h"
#include "ble/winrt/fake_bluetooth_fixture.h"
#include "ble/winrt/runtime/apartment.h"
#include "ble/winrt/runtime/buffers.h"

namespace quorvane::ble::winrt {
namespace {

using fake::FakeBluetooth;
using fake::FakeBuffer;
using fake::FakeWrite;

// The runtime's flags are 1, 4 and 8, so the mask is 13, the number the pairing test expects to
// arrive. DisplayPin is left out on purpose for the case of a kind that was not offered.
constexpr uint32_t OfferedKinds = DevicePairingKinds::ConfirmOnly | DevicePairingKinds::ProvidePin |
                                  DevicePairingKinds::ConfirmPinMatch;
// Both forms of write are offered, so the tests can ask for either option on the same
// characteristic.
constexpr uint32_t UartProperties = GattCharacteristicProperties::Write |
                                    GattCharacteristicProperties::WriteWithoutResponse |
                                    GattCharacteristicProperties::Notify;

using WinrtPlatformTest = fake::FakeBluetoothTest;

// The gadget's UART characteristic through the backend, looked up as the link code does.
std::shared_ptr<GattCharacteristic> UartOf(BluetoothLEDevice& device) {
  // Each at(0) throws std::out_of_range when a lookup finds nothing, so a broken set-up fails the
  // test here instead of going on with a missing object. The service object is a temporary; only
  // the characteristic is handed back.
  return device.GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached)
      .Services.at(0)
      ->GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached)
      .Characteristics.at(0);
}

std::string TextOf(const PlatformError& error) {
  return ErrorText(error);
}

// A new thread has joined no apartment yet, so S_OK can only mean a first join. The nested guard
// gets S_FALSE, which is a success too and has to be balanced by its own leave. If either guard
// missed that, the last one would see S_FALSE instead of S_OK.
TEST(WinrtApartment, JoinsTheMultithreadedApartmentAndLeavesItAgain) {
  std::thread([] {
    {
      ApartmentGuard first;
      EXPECT_EQ(first.Result(), S_OK);
      ApartmentGuard again;
      EXPECT_EQ(again.Result(), S_FALSE);
    }
    // Both memberships were given back: the thread joins afresh.
    ApartmentGuard fresh;
    EXPECT_EQ(fresh.Result(), S_OK);
  }).join();
}

// Reads and makes buffers with and without direct byte access, each with twenty bytes and with
// none. Without direct access the bytes have to come through a data reader made by the activation
// source.
TEST_F(WinrtPlatformTest, BuffersCarryTheBytesBothWays) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool byteAccess;
  };
  // Zero bytes at both ends and values around 0x7F and 0x80 would show a copy that stops at a NUL,
  // trims the end or mishandles the sign.
  const std::vector<uint8_t> twenty = {0x00, 0x01, 0xFE, 0xFF, 0x7F, 0x80, 6,  7,  8,  9,
                                       10,   11,   12,   13,   14,   15,   16, 17, 18, 0x00};
  for (const Case& c : {Case{twenty, true}, Case{twenty, false}, Case{{}, true}, Case{{}, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) +
                 (c.byteAccess ? " bytes, byte access" : " bytes, reader"));
    // The count runs on over the cases, so each one compares with its own starting value.
    const int readersBefore = bluetooth_->readers->readers.load();
    auto buffer = runtime_.Make<FakeBuffer>(c.bytes, c.byteAccess);
    EXPECT_EQ(ReadBuffer(runtime_.ActivationSource(), buffer.Get()), c.bytes);
    // Direct access must make no reader, and the other way exactly one, for the empty buffer as
    // well.
    EXPECT_EQ(bluetooth_->readers->readers.load(), readersBefore + (c.byteAccess ? 0 : 1));

    // The opposite direction: the buffer is made through the activation source. The unchecked cast
    // below holds only because the fixture's runtime supplies FakeBuffer objects for it.
    ComPtr<abi::IBuffer> made = MakeBuffer(runtime_.ActivationSource(), c.bytes);
    EXPECT_EQ(static_cast<FakeBuffer*>(made.Get())->Bytes(), c.bytes);
  }
}

// Creating the platform must succeed even when no class is registered; the error belongs to the
// first call that needs the runtime. This test has its own empty runtime because the fixture's one
// comes with the Bluetooth classes.
TEST(WinrtMissingPlatform, EveryEntryPointSaysThePlatformIsMissing) {
  fake::FakeRuntime empty;  // no class registered, as under Wine
  auto platform = CreateWinrtPlatform(empty.ActivationSource());
  // One entry point per pass, so that a throw from the first does not keep the others from being
  // tried.
  for (int call = 0; call < 3; ++call) {
    try {
      if (call == 0) platform->GetDefaultAdapterAsync();
      if (call == 1) platform->CreateAdvertisementWatcher();
      if (call == 2) platform->FromBluetoothAddressAsync(1);
      ADD_FAILURE() << "call " << call << " succeeded without a platform";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.Code(), static_cast<int32_t>(REGDB_E_CLASSNOTREG));
      // A result of 0 from rfind with start 0 means that the text begins with this prefix. The
      // prefix ends inside the class name, so the same check serves all three calls.
      EXPECT_EQ(TextOf(error).rfind("The Windows Bluetooth LE platform is missing (this system has "
                                    "no Windows.Devices.Bluetooth.",
                                    0),
                0u)
          << TextOf(error);
    }
  }
}

TEST_F(WinrtPlatformTest, AdapterAndRadio) {
  // Set on the fake before the lookup, so the Off read below must have come from the runtime's
  // object and not from a default.
  bluetooth_->radio->state = static_cast<int32_t>(RadioState::Off);
  auto adapter = platform_->GetDefaultAdapterAsync();
  ASSERT_TRUE(adapter);
  auto radio = adapter->GetRadio();
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->State(), RadioState::Off);
  radio->SetState(RadioState::On);
  EXPECT_EQ(radio->State(), RadioState::On);
  // On is 1 at the runtime's interface. A single entry also shows that reading the state asks for
  // no change.
  EXPECT_EQ(bluetooth_->radio->requested, std::vector<int32_t>{1});

  // No adapter at all is no object, not an error.
  bluetooth_->adapters->adapter.Reset();
  EXPECT_FALSE(platform_->GetDefaultAdapterAsync());
}

// Follows one scan through its whole life: three advertisements arrive while it runs, a fourth
// comes after Stop and must not be delivered, and removing the registration leaves the fake event
// without handlers.
TEST_F(WinrtPlatformTest, ScanDeliversEachAdvertisementOnTheRuntimesThreadUntilStopped) {
  auto watcher = platform_->CreateAdvertisementWatcher();
  auto fakeWatcher = bluetooth_->Watcher(0);
  ASSERT_TRUE(fakeWatcher);
  watcher->SetScanningMode(BluetoothLEScanningMode::Active);
  EXPECT_EQ(fakeWatcher->mode.load(), 1);

  // The handler runs on the completion thread while the lists belong to the test's thread. The
  // checks further down read them without the lock, which works because Drain has already waited
  // for the last delivery.
  std::mutex mutex;
  std::vector<AdvertisementReceivedEventArgs> seen;
  std::vector<std::thread::id> threads;
  EventRegistration received = watcher->AddReceived([&](const AdvertisementReceivedEventArgs& a) {
    std::lock_guard lock(mutex);
    seen.push_back(a);
    threads.push_back(std::this_thread::get_id());
  });
  watcher->Start();
  const GUID other = ToGuid(*Uuid::Parse("0000180f-0000-1000-8000-00805f9b34fb"));
  // The work captures the test's locals by reference, so it must have run before they go; the
  // Drain below sees to that. The second advertisement has no name but two services, whose order
  // must be kept.
  runtime_.Post([&] {
    fakeWatcher->Advertise(0xC0FFEE000001, "Quorvane Gadget", {}, -70);
    fakeWatcher->Advertise(0xC0FFEE000002, "", {other, ToGuid(UartServiceUuid)}, -40);
    fakeWatcher->Advertise(0xC0FFEE000003, "Gadget \xC3\xA9", {}, -90);  // UTF-8 round trip
  });
  runtime_.Drain();
  watcher->Stop();
  // The handler is still registered at this point, so it is Stop and not Remove that has to keep
  // this advertisement out. The count of three below proves it.
  runtime_.Post([&] { fakeWatcher->Advertise(0xC0FFEE000004, "Late", {}, -30); });
  runtime_.Drain();

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].LocalName, "Quorvane Gadget");
  EXPECT_EQ(seen[0].BluetoothAddress, 0xC0FFEE000001u);
  EXPECT_EQ(seen[0].RawSignalStrengthInDBm, -70);
  EXPECT_TRUE(seen[0].ServiceUuids.empty());
  EXPECT_EQ(seen[1].LocalName, "");
  EXPECT_EQ(
      seen[1].ServiceUuids,
      (std::vector<Uuid>{*Uuid::Parse("0000180f-0000-1000-8000-00805f9b34fb"), UartServiceUuid}));
  EXPECT_EQ(seen[2].LocalName, "Gadget \xC3\xA9");
  for (auto id : threads) EXPECT_EQ(id, runtime_.CompletionThread());
  EXPECT_EQ(fakeWatcher->starts.load(), 1);
  EXPECT_EQ(fakeWatcher->stops.load(), 1);

  received.Remove();
  // The runtime's own event must have lost its handler, not just the backend's side of the
  // registration.
  EXPECT_EQ(fakeWatcher->received.Count(), 0u);
}

TEST_F(WinrtPlatformTest, AScanTheSystemEndedIsReportedByStop) {
  auto watcher = platform_->CreateAdvertisementWatcher();
  auto fakeWatcher = bluetooth_->Watcher(0);
  watcher->Start();
  runtime_.Post([&] { fakeWatcher->StopBySystem(1); });  // BluetoothError.RadioNotAvailable
  // The Stopped event has to be delivered before Stop is called, or Stop would have nothing to
  // report.
  runtime_.Drain();
  try {
    watcher->Stop();
    ADD_FAILURE() << "the stopped scan went unreported";
  } catch (const PlatformError& error) {
    EXPECT_EQ(TextOf(error),
              "The system stopped the Bluetooth LE scan (the radio is not available).");
  }
  // The Stopped event that answers the bridge's own Stop is no failure, nor is a second scan.
  watcher->Start();
  // The failure reported above must not be carried over into this new scan, so this Stop has to
  // return normally.
  watcher->Stop();
  // Error 0 arrives after the bridge has already stopped the scan, as a late answer to its own
  // request. The next Start and Stop pair must not mistake it for a failure.
  runtime_.Post([&] { fakeWatcher->StopBySystem(0); });
  runtime_.Drain();
  watcher->Start();
  EXPECT_NO_THROW(watcher->Stop());
}

TEST_F(WinrtPlatformTest, ADeviceIsFoundByAddressAndAPairedOneNeedsNoCeremony) {
  // An address the runtime does not know gives no object instead of an exception. This has to come
  // before AddDevice, which makes the same address known.
  EXPECT_FALSE(platform_->FromBluetoothAddressAsync(0x42));
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Quorvane Gadget");
  for (bool paired : {true, false}) {
    fakeDevice->pairing->paired = paired;
    auto device = platform_->FromBluetoothAddressAsync(0x42);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->Name(), "Quorvane Gadget");
    EXPECT_EQ(device->IsPaired(), paired);
  }
  // Neither the lookup nor IsPaired may touch the custom pairing, and this holds for the unpaired
  // pass too: a ceremony starts only when the caller asks for one.
  EXPECT_FALSE(fakeDevice->pairing->customFetched);
}

// Runs every ceremony through the same steps: the handler answers on the completion thread while
// PairAsync waits on this one, then the result, the arguments that reached the runtime and the
// deferral are checked.
TEST_F(WinrtPlatformTest, PairingCeremonies) {
  // What the handler does with the request. None returns without accepting, which the runtime
  // takes as a rejection; Throw leaves the handler with an exception.
  enum class Answer { Accept, AcceptPin, None, Throw };
  struct Case {
    const char* name;
    uint32_t kind;
    std::string typed;  // the PIN the user gives (AcceptPin)
    Answer answer;
    DevicePairingResultStatus expected;
  };
  // The wrong PIN differs from the expected one only in its last character. The last two cases end
  // as RejectedByHandler by different ways: one handler never accepts, the other throws before it
  // could.
  const Case cases[] = {
      {"confirm only", DevicePairingKinds::ConfirmOnly, "", Answer::Accept,
       DevicePairingResultStatus::Paired},
      {"right PIN", DevicePairingKinds::ProvidePin, "123456", Answer::AcceptPin,
       DevicePairingResultStatus::Paired},
      {"wrong PIN", DevicePairingKinds::ProvidePin, "12345x", Answer::AcceptPin,
       DevicePairingResultStatus::AuthenticationFailure},
      {"comparison accepted", DevicePairingKinds::ConfirmPinMatch, "", Answer::Accept,
       DevicePairingResultStatus::Paired},
      {"comparison declined", DevicePairingKinds::ConfirmPinMatch, "", Answer::None,
       DevicePairingResultStatus::RejectedByHandler},
      {"kind not offered", DevicePairingKinds::DisplayPin, "", Answer::None,
       DevicePairingResultStatus::RejectedByHandler},
      {"handler fails", DevicePairingKinds::ConfirmOnly, "", Answer::Throw,
       DevicePairingResultStatus::RejectedByHandler},
  };
  // Each case gets a device of its own, 0x101 to 0x107, so the recorded requests and results start
  // empty every time.
  uint64_t address = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fakeDevice = bluetooth_->AddDevice(++address, "Gadget");
    fakeDevice->custom->kind = c.kind;
    // The PIN the request shows differs from the one the device expects to be typed, so mixing up
    // the two directions would fail a check.
    fakeDevice->custom->pin = "654321";
    fakeDevice->custom->expectedPin = "123456";
    auto device = platform_->FromBluetoothAddressAsync(address);
    ASSERT_TRUE(device);
    auto custom = device->CustomPairing();

    // Stays empty if the handler never runs, and an empty optional equals no kind, so the
    // comparison below also proves that the handler was called.
    std::optional<uint32_t> kindSeen;
    std::string pinSeen;
    std::thread::id handlerThread;
    EventRegistration registration =
        custom->AddPairingRequested([&](DevicePairingRequestedEventArgs& request) {
          handlerThread = std::this_thread::get_id();
          kindSeen = request.PairingKind();
          pinSeen = request.Pin();
          if (c.answer == Answer::Accept) request.Accept();
          if (c.answer == Answer::AcceptPin) request.Accept(c.typed);
          if (c.answer == Answer::Throw) ThrowPlatformError(ErrorCodes::AccessDenied);
        });
    // Returns only when the ceremony has ended, so the values the handler stored can be read below
    // without a lock.
    EXPECT_EQ(
        custom->PairAsync(OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication),
        c.expected);
    registration.Remove();

    // 13 is 1 + 4 + 8, the three offered kinds; the level 3 below is EncryptionAndAuthentication.
    EXPECT_EQ(fakeDevice->custom->askedKinds, 13u);
    EXPECT_EQ(fakeDevice->custom->askedLevel, 3);
    EXPECT_EQ(kindSeen, c.kind);
    EXPECT_EQ(pinSeen, "654321");
    EXPECT_EQ(handlerThread, runtime_.CompletionThread());
    auto request = fakeDevice->custom->lastRequest;
    // This holds for the throwing handler as well: a deferral left open would keep the runtime
    // waiting, so the backend has to complete it on each way out.
    EXPECT_EQ(request->DeferralCompletions(), 1) << "the deferral must be completed once";
    if (c.answer == Answer::AcceptPin) {
      EXPECT_EQ(request->acceptedPin, c.typed);
    }
    // The exception may not cross the COM boundary. The backend turns it into its code, so the
    // runtime sees E_ACCESSDENIED as the handler's result; the single entry shows that one handler
    // was called.
    EXPECT_EQ(fakeDevice->custom->requestResults,
              std::vector<HRESULT>{c.answer == Answer::Throw ? E_ACCESSDENIED : S_OK});
    EXPECT_EQ(fakeDevice->custom->requested.Count(), 0u);
  }
}

TEST_F(WinrtPlatformTest, GattSetUpLooksUpUncachedAndOpensTheSession) {
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget", 247);
  auto fakeCharacteristic = bluetooth_->AddUart(fakeDevice, UartProperties);
  auto device = platform_->FromBluetoothAddressAsync(0x42);

  auto services =
      device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  EXPECT_EQ(services.Status, GattCommunicationStatus::Success);
  ASSERT_EQ(services.Services.size(), 1u);
  // 1 is Uncached at the runtime's interface. A cached lookup could answer from an earlier
  // connection without asking the device.
  EXPECT_EQ(fakeDevice->askedServiceMode, 1);
  EXPECT_TRUE(IsEqualGUID(fakeDevice->askedServiceUuid, ToGuid(UartServiceUuid)));

  auto characteristics = services.Services[0]->GetCharacteristicsForUuidAsync(
      UartCharacteristicUuid, BluetoothCacheMode::Uncached);
  EXPECT_EQ(characteristics.Status, GattCommunicationStatus::Success);
  ASSERT_EQ(characteristics.Characteristics.size(), 1u);
  auto characteristic = characteristics.Characteristics[0];
  EXPECT_EQ(characteristic->CharacteristicProperties(), UartProperties);
  characteristic->SetProtectionLevel(GattProtectionLevel::EncryptionAndAuthenticationRequired);
  // The enum value must pass through unchanged: 3 is EncryptionAndAuthenticationRequired.
  EXPECT_EQ(fakeCharacteristic->protectionLevel, 3);
  // Only the asked characteristic is found.
  EXPECT_TRUE(services.Services[0]
                  ->GetCharacteristicsForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached)
                  .Characteristics.empty());

  const std::string id = device->BluetoothDeviceId();
  EXPECT_EQ(id, fakeDevice->Id());
  // The session is found by the device's id, not its address, so the id has to survive the way
  // from HSTRING to UTF-8 and back exactly.
  auto session = platform_->GattSessionFromDeviceIdAsync(id);
  ASSERT_TRUE(session);
  session->SetMaintainConnection(true);
  EXPECT_TRUE(bluetooth_->SessionOf(fakeDevice)->maintainConnection);
  EXPECT_EQ(session->MaxPduSize(), 247);
  // An unknown id is answered like an unknown address, with no object and no exception.
  EXPECT_FALSE(platform_->GattSessionFromDeviceIdAsync("BluetoothLE#unknown"));

  // A lookup that does not succeed gives its status and no objects.
  fakeDevice->servicesStatus = static_cast<int32_t>(GattCommunicationStatus::Unreachable);
  // The earlier device object is used again: the status belongs to each lookup, not to the device.
  auto unreachable =
      device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  EXPECT_EQ(unreachable.Status, GattCommunicationStatus::Unreachable);
  EXPECT_TRUE(unreachable.Services.empty());
}

// Separates two kinds of failure: an operation that completes with a bad status returns it, while
// an operation that itself fails throws its code.
TEST_F(WinrtPlatformTest, TheNotificationDescriptorWriteGivesItsStatusOrFails) {
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget");
  auto fakeCharacteristic = bluetooth_->AddUart(fakeDevice, UartProperties);
  auto characteristic = UartOf(*platform_->FromBluetoothAddressAsync(0x42));
  for (auto status :
       {GattCommunicationStatus::Success, GattCommunicationStatus::Unreachable,
        GattCommunicationStatus::ProtocolError, GattCommunicationStatus::AccessDenied}) {
    fakeCharacteristic->descriptorStatus = static_cast<int32_t>(status);
    EXPECT_EQ(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                  GattClientCharacteristicConfigurationDescriptorValue::Notify),
              status);
  }
  // Four entries of value 1, which is Notify, one for each status tried. The parentheses matter:
  // braces would make a list holding 4 and 1.
  EXPECT_EQ(fakeCharacteristic->descriptorWrites, std::vector<int32_t>(4, 1));

  // From here on the operation itself fails, so there is no status to return.
  fakeCharacteristic->descriptor.Failure = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  try {
    characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue::Notify);
    ADD_FAILURE() << "the failed descriptor write gave a status";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::DeviceNotConnected);
  }
}

TEST_F(WinrtPlatformTest, WritesCarryTheirBytesAndOption) {
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget");
  auto fakeCharacteristic = bluetooth_->AddUart(fakeDevice, UartProperties);
  // The device object is a temporary that goes at the end of this statement, so the characteristic
  // must keep working without it.
  auto characteristic = UartOf(*platform_->FromBluetoothAddressAsync(0x42));
  // 244 bytes are a full chunk at a PDU size of 247, less 3 for the header.
  std::vector<uint8_t> chunk(244);
  // Multiples of 7 wrap at 256, as index 37 gives 259 - 256 = 3, yet no value repeats within 256
  // bytes, so a lost or moved byte shows.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> keepalive = {0x00};

  EXPECT_EQ(characteristic->WriteValueWithOptionAsync(chunk, GattWriteOption::WriteWithResponse),
            GattCommunicationStatus::Success);
  // A bad status is returned and not thrown, and the write is still recorded, which is why two
  // writes are expected below.
  fakeCharacteristic->writeStatus = static_cast<int32_t>(GattCommunicationStatus::Unreachable);
  EXPECT_EQ(
      characteristic->WriteValueWithOptionAsync(keepalive, GattWriteOption::WriteWithoutResponse),
      GattCommunicationStatus::Unreachable);
  const std::vector<FakeWrite> writes = fakeCharacteristic->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].Bytes, chunk);
  EXPECT_EQ(writes[0].Option, 0);
  EXPECT_EQ(writes[1].Bytes, keepalive);
  EXPECT_EQ(writes[1].Option, 1);

  // Now the operation fails instead of completing with a status, so the call has to throw.
  fakeCharacteristic->write.Failure = E_ACCESSDENIED;
  EXPECT_THROW(
      characteristic->WriteValueWithOptionAsync(keepalive, GattWriteOption::WriteWithoutResponse),
      PlatformError);
}

TEST_F(WinrtPlatformTest, NotificationsReachTheHandlerAsCopies) {
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget");
  auto fakeCharacteristic = bluetooth_->AddUart(fakeDevice, UartProperties);
  auto characteristic = UartOf(*platform_->FromBluetoothAddressAsync(0x42));
  std::vector<std::vector<uint8_t>> seen;
  // The span is only a view of the value, so the handler copies the bytes to compare them after
  // the notification is over.
  EventRegistration registration = characteristic->AddValueChanged(
      [&](std::span<const uint8_t> value, bool) { seen.emplace_back(value.begin(), value.end()); });

  const std::vector<uint8_t> twenty(20, 0xA5);
  struct Case {
    // No value at all stands for a buffer that cannot be read, which is different from an empty
    // one.
    std::optional<std::vector<uint8_t>> bytes;
    bool byteAccess;
    HRESULT result;
  };
  const Case cases[] = {{twenty, true, S_OK},
                        {twenty, false, S_OK},
                        {std::vector<uint8_t>{}, true, S_OK},
                        {std::nullopt, true, E_FAIL}};  // the value cannot be read
  std::vector<std::vector<HRESULT>> results;
  runtime_.Post([&] {
    for (const Case& c : cases)
      results.push_back(fakeCharacteristic->Notify(c.bytes, c.byteAccess));
  });
  runtime_.Drain();
  ASSERT_EQ(results.size(), 4u);
  // Each notification gives one result because one handler is registered. The unreadable value
  // comes back to the runtime as E_FAIL and does not end the completion thread with an exception.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i], std::vector<HRESULT>{cases[i].result});
  // Four notifications but three deliveries: the empty value reaches the handler, the unreadable
  // one does not.
  EXPECT_EQ(seen, (std::vector<std::vector<uint8_t>>{twenty, twenty, {}}));

  registration.Remove();
  EXPECT_EQ(fakeCharacteristic->valueChanged.Count(), 0u);
}

TEST_F(WinrtPlatformTest, LinkLossIsSeenThroughConnectionStatusChangedUntilClose) {
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget");
  auto device = platform_->FromBluetoothAddressAsync(0x42);
  std::vector<BluetoothConnectionStatus> seen;
  EventRegistration registration =
      device->AddConnectionStatusChanged([&](BluetoothLEDevice& sender) {
        EXPECT_EQ(std::this_thread::get_id(), runtime_.CompletionThread());
        // Asked of the sender during the delivery, so two changes in a row give Connected and then
        // Disconnected, not the last state twice.
        seen.push_back(sender.ConnectionStatus());
      });
  runtime_.Post([&] {
    fakeDevice->ChangeConnectionStatus(1);
    fakeDevice->ChangeConnectionStatus(0);
  });
  runtime_.Drain();
  EXPECT_EQ(seen,
            (std::vector<BluetoothConnectionStatus>{BluetoothConnectionStatus::Connected,
                                                    BluetoothConnectionStatus::Disconnected}));
  // The registration is deliberately still held here: Close alone must silence the handler, even
  // when the runtime reports another change.
  device->Close();
  EXPECT_EQ(fakeDevice->closes.load(), 1);
  runtime_.Post([&] { fakeDevice->ChangeConnectionStatus(1); });
  runtime_.Drain();
  EXPECT_EQ(seen.size(), 2u) << "a handler of a closed device ran";
}

TEST_F(WinrtPlatformTest, AReleasedLinkLeavesNoHandlerAndNoReference) {
  // A whole link as the link code builds it, then released in its order: handlers removed,
  // session closed before the device, every object dropped (the fixture counts the references).
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget");
  auto fakeCharacteristic = bluetooth_->AddUart(fakeDevice, UartProperties);
  {
    auto device = platform_->FromBluetoothAddressAsync(0x42);
    auto characteristic = UartOf(*device);
    auto session = platform_->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId());
    EventRegistration valueChanged =
        characteristic->AddValueChanged([](std::span<const uint8_t>, bool) {});
    EventRegistration statusChanged = device->AddConnectionStatusChanged([](BluetoothLEDevice&) {});
    characteristic->WriteValueWithOptionAsync(std::vector<uint8_t>{1, 2, 3},
                                              GattWriteOption::WriteWithoutResponse);

    // Handlers go first, so no event can reach code whose session or device is already being
    // closed.
    valueChanged.Reset();
    statusChanged.Reset();
    characteristic.reset();
    session->Close();
    session.reset();
    device->Close();
  }
  // Checked after the block, when the remaining wrapper objects are gone too. One close each shows
  // that their destruction did not close the session or the device a second time.
  EXPECT_EQ(fakeCharacteristic->valueChanged.Count(), 0u);
  EXPECT_EQ(fakeDevice->statusChanged.Count(), 0u);
  EXPECT_EQ(bluetooth_->SessionOf(fakeDevice)->closes.load(), 1);
  EXPECT_EQ(fakeDevice->closes.load(), 1);
}

TEST_F(WinrtPlatformTest, CancelPendingCallsEndsTheWaitsButNotTheWrites) {
  auto fakeDevice = bluetooth_->AddDevice(0x42, "Gadget");
  auto fakeCharacteristic = bluetooth_->AddUart(fakeDevice, UartProperties);
  auto device = platform_->FromBluetoothAddressAsync(0x42);
  auto characteristic = UartOf(*device);
  fakeDevice->custom->pair.Pending = true;  // the user never answers
  auto custom = device->CustomPairing();
  // PairAsync blocks the test's thread, so the stop has to come from another one.
  std::thread stopper([&] {
    // Once the pairing waits, the bridge stops.
    while (!fakeDevice->custom->pairStarted) std::this_thread::yield();
    // The started flag alone is too early: the cancel should meet an operation that is already
    // being waited for.
    fakeDevice->custom->pending->WaitForHandler();
    platform_->CancelPendingCalls();
  });
  try {
    custom->PairAsync(OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication);
    ADD_FAILURE() << "the pairing outlived the stop";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::Cancelled);
  }
  stopper.join();
  // The runtime's operation is itself cancelled, and only once; it is not merely left behind. The
  // join above comes first so that the stopper has finished with the fake.
  EXPECT_EQ(fakeDevice->custom->pending->CancelCalls(), 1);

  // Later waits end at once, without asking the runtime.
  try {
    platform_->FromBluetoothAddressAsync(0x42);
    ADD_FAILURE() << "a lookup ran after the stop";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::Cancelled);
  }
  // Writes and releases still run.
  EXPECT_EQ(characteristic->WriteValueWithOptionAsync(std::vector<uint8_t>{7},
                                                      GattWriteOption::WriteWithResponse),
            GattCommunicationStatus::Success);
  // Releasing must still work after the stop, because the link is taken down only then; the close
  // has to reach the runtime's device.
  device->Close();
  EXPECT_EQ(fakeDevice->closes.load(), 1);
}

}  // namespace
}  // namespace quorvane::ble::winrt
