// The platform seam's contract (ble/platform.h), once for every backend: what each call returns
// or throws, on which thread handlers run, what removing a registration, Close and
// CancelPendingCalls do, and the data path's promises. Each backend runs it through its own
// ContractBackend (platform_contract.h).
#include "ble/contract/platform_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/recorder.h"
#include "support/wait_until.h"

namespace quorvane::ble::contract {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::Recorder;
using quorvane::testing::WaitUntil;
using Bytes = std::vector<uint8_t>;

// Checks the promises of the platform seam from both ends: a test calls the platform as the bridge
// would, and makes the gadget act through backend_. Most tests build on Open, which goes from
// adapter to device, session, service and subscribed characteristic. Handlers run on other
// threads, so they put what they see into shared recorders, and the test waits on those with a
// time limit before it checks them. Calls that may block run in std::async, so that a stall shows
// up as a failed wait. The helpers turn a thrown PlatformError into a value, which lets an
// exception and a failed status be checked alike.
constexpr auto Bound = 10s;
// Three kinds are offered in one mask, but the gadget wants its PIN typed, so the pairing test
// expects the request to carry ProvidePin alone.
constexpr uint32_t OfferedKinds = DevicePairingKinds::ConfirmOnly | DevicePairingKinds::ProvidePin |
                                  DevicePairingKinds::ConfirmPinMatch;
constexpr auto Protection = DevicePairingProtectionLevel::EncryptionAndAuthentication;
// A service the gadget does not have, for checking that such a lookup gives an empty list. Parse's
// result is dereferenced unchecked, so the text must be a valid UUID.
const Uuid BatteryService = *Uuid::Parse("0000180F-0000-1000-8000-00805F9B34FB");
// Looked up inside the UART service, where it is expected to be absent.
const Uuid DeviceNameCharacteristic = *Uuid::Parse("00002A00-0000-1000-8000-00805F9B34FB");

// How a call ended: its value, or the code of the PlatformError it threw.
template <typename T>
struct Outcome {
  // Empty when the call threw PlatformError, so test it before dereferencing.
  std::optional<T> Value;
  int32_t Error = 0;
};

// Only PlatformError is turned into a value. Any other exception passes through, and inside
// std::async it comes out again at the future's get().
template <typename F>
auto OutcomeOf(F&& call) -> Outcome<decltype(call())> {
  try {
    return {call(), 0};
  } catch (const PlatformError& error) {
    return {std::nullopt, error.Code()};
  }
}

// The code of the PlatformError that call throws; 0 when it throws none.
template <typename F>
int32_t ErrorCodeOf(F&& call) {
  // The value of the call is dropped, so a returned failure status also gives 0; use OutcomeOf
  // where the status matters.
  try {
    call();
  } catch (const PlatformError& error) {
    return error.Code();
  }
  return 0;
}

// Every kind of exception a handler may throw; each fails only its own delivery.
struct Thrower {
  const char* Name;
  void (*Throw)();
};
// The lambdas capture nothing and so convert to plain function pointers. The int matters most
// here: it does not derive from std::exception, so a platform that caught only that type would let
// it escape.
const Thrower Throwers[] = {
    {"PlatformError", [] { ThrowPlatformError(ErrorCodes::Fail); }},
    {"std::bad_alloc", [] { throw std::bad_alloc(); }},
    {"another std::exception", [] { throw std::runtime_error("handler failed"); }},
    {"a type of its own", [] { throw 42; }},
};

// A gadget that was paired before the call counts as success too.
bool Succeeded(DevicePairingResultStatus status) {
  return status == DevicePairingResultStatus::Paired ||
         status == DevicePairingResultStatus::AlreadyPaired;
}

// A write that did not reach a working link: it threw PlatformError or completed failed.
bool WriteFailed(GattCharacteristic& characteristic, GattWriteOption option) {
  const uint8_t byte = 0x42;
  auto outcome = OutcomeOf([&] {
    return characteristic.WriteValueWithOptionAsync({&byte, 1}, option);
  });
  // The empty case is tested first, so the status is read only when the call returned one.
  return !outcome.Value || *outcome.Value != GattCommunicationStatus::Success;
}

}  // namespace

// A missing adapter is recorded as a failure but does not stop the lookup. The result may be null,
// and callers check it before use.
std::shared_ptr<BluetoothLEDevice> PlatformContract::Device() {
  EXPECT_NE(Subject().GetDefaultAdapterAsync(), nullptr);
  return Subject().FromBluetoothAddressAsync(backend_->GadgetAddress());
}

// Stops at the first part that is missing and returns what it has so far, so each test asserts the
// parts it needs before using them. Session is set before the service lookup and can be present
// while Characteristic is null.
PlatformContract::Link PlatformContract::Open() {
  Link link;
  link.Device = Device();
  if (!link.Device) return link;
  link.Session = Subject().GattSessionFromDeviceIdAsync(link.Device->BluetoothDeviceId());
  auto services =
      link.Device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  if (services.Services.empty()) return link;
  auto found = services.Services.front()->GetCharacteristicsForUuidAsync(
      UartCharacteristicUuid, BluetoothCacheMode::Uncached);
  if (found.Characteristics.empty()) return link;
  link.Characteristic = found.Characteristics.front();
  // Without this subscription the gadget's Notify would have nobody to send to. A failure is
  // recorded, yet the characteristic is still returned.
  EXPECT_EQ(link.Characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);
  return link;
}

void PlatformContract::WriteInChunks(Link& link, const Bytes& data, GattWriteOption option) {
  // With the contract's MTU of 185 a chunk is 182 bytes. 3000 bytes then go out as 16 full chunks
  // (2912 bytes) and a last one of 88.
  const size_t chunk = link.Session->MaxPduSize() - 3u;
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t count = std::min(chunk, data.size() - at);
    // A failed ASSERT leaves only this helper, not the test that called it; the bytes left unsent
    // then show up in GadgetReceives.
    ASSERT_EQ(
        link.Characteristic->WriteValueWithOptionAsync(std::span(data).subspan(at, count), option),
        GattCommunicationStatus::Success)
        << "chunk at " << at;
  }
}

bool PlatformContract::GadgetReceives(const Bytes& expected) {
  // Waits for the count first, because writes may still be on their way. The result of the wait is
  // not needed: after a timeout, or when too many bytes came, the comparison below is false.
  WaitUntil([&] { return backend_->ReceivedBytes().size() >= expected.size(); }, Bound);
  return backend_->ReceivedBytes() == expected;
}

namespace {

TEST_P(PlatformContract, FindsTheGadgetItsSessionAndItsUartCharacteristic) {
  auto adapter = Subject().GetDefaultAdapterAsync();
  ASSERT_NE(adapter, nullptr);
  auto radio = adapter->GetRadio();
  ASSERT_NE(radio, nullptr);
  EXPECT_EQ(radio->State(), RadioState::On);
  // An address that no gadget has gives null and not an exception.
  EXPECT_EQ(Subject().FromBluetoothAddressAsync(0x0A0B0C0D0E0F), nullptr) << "nobody's address";

  auto device = Subject().FromBluetoothAddressAsync(backend_->GadgetAddress());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Name(), ContractGadget::Name);
  EXPECT_FALSE(device->IsPaired());
  EXPECT_FALSE(device->BluetoothDeviceId().empty());
  // Looking the device up must not connect it. The status is read again once the session exists,
  // and must then be Connected.
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);

  auto session = Subject().GattSessionFromDeviceIdAsync(device->BluetoothDeviceId());
  ASSERT_NE(session, nullptr);
  session->SetMaintainConnection(true);
  EXPECT_EQ(session->MaxPduSize(), ContractGadget::Mtu);
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Connected);

  auto services =
      device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  EXPECT_EQ(services.Status, GattCommunicationStatus::Success);
  // An ASSERT, because front() on an empty list is undefined.
  ASSERT_EQ(services.Services.size(), 1u);
  EXPECT_TRUE(device->GetGattServicesForUuidAsync(BatteryService, BluetoothCacheMode::Uncached)
                  .Services.empty());
  auto& service = *services.Services.front();
  auto found =
      service.GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached);
  EXPECT_EQ(found.Status, GattCommunicationStatus::Success);
  ASSERT_EQ(found.Characteristics.size(), 1u);
  EXPECT_TRUE(
      service.GetCharacteristicsForUuidAsync(DeviceNameCharacteristic, BluetoothCacheMode::Uncached)
          .Characteristics.empty());

  auto& characteristic = *found.Characteristics.front();
  constexpr uint32_t Uart = GattCharacteristicProperties::Write |
                            GattCharacteristicProperties::WriteWithoutResponse |
                            GattCharacteristicProperties::Notify;
  // Masked with the three needed flags, so a gadget that offers further properties passes as well.
  EXPECT_EQ(characteristic.CharacteristicProperties() & Uart, Uart);
  // This test has asked for no pairing, and the subscription below must succeed even with
  // encryption required.
  characteristic.SetProtectionLevel(GattProtectionLevel::EncryptionRequired);
  EXPECT_EQ(characteristic.WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);
}

// The pairing handler runs on a thread other than PairAsync's caller, which waits; only the
// right answer pairs, and a handler that throws refuses the request.
TEST_P(PlatformContract, PairingAsksTheHandlerOnAnotherThreadAndOnlyTheRightPinPairs) {
  struct Case {
    const char* Name;
    void (*Answer)(DevicePairingRequestedEventArgs&);
    bool Pairs;
  };
  // The right PIN has to come last. It leaves the device paired, and each case before it expects
  // IsPaired to be false afterwards.
  const Case cases[] = {
      {"a wrong PIN", [](auto& args) { args.Accept("654321"); }, false},
      {"no answer", [](auto&) {}, false},
      {"a handler that throws", [](auto&) { ThrowPlatformError(ErrorCodes::Fail); }, false},
      {"a handler out of memory", [](auto&) { throw std::bad_alloc(); }, false},
      {"a handler that throws a type of its own", [](auto&) { throw 42; }, false},
      {"the right PIN", [](auto& args) { args.Accept(ContractGadget::Pin); }, true},
  };
  auto device = Device();
  ASSERT_NE(device, nullptr);
  auto pairing = device->CustomPairing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    struct Asked {
      uint32_t Kind;
      std::string Pin;
      std::thread::id Thread;
    };
    // Shared with the handler, which copies the pointer and so keeps the recorder alive for as
    // long as the handler itself exists.
    auto asked = std::make_shared<Recorder<Asked>>();
    EventRegistration registration = pairing->AddPairingRequested(
        [asked, answer = c.Answer](DevicePairingRequestedEventArgs& args) {
          asked->Add({args.PairingKind(), args.Pin(), std::this_thread::get_id()});
          answer(args);
        });

    auto status = pairing->PairAsync(OfferedKinds, Protection);
    // Each round adds its own handler to the same pairing object. Removing it here keeps the next
    // round's request away from this round's answer.
    registration.Remove();

    EXPECT_EQ(Succeeded(status), c.Pairs) << "status " << static_cast<int>(status);
    auto requests = asked->Items();
    // Exactly one request per attempt, also for the refused ones: a wrong or missing answer must
    // not make the platform ask again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Kind, DevicePairingKinds::ProvidePin);
    EXPECT_EQ(requests[0].Pin, "") << "nothing to compare when the PIN is typed";
    EXPECT_NE(requests[0].Thread, std::this_thread::get_id());
    if (c.Pairs) {
      // The paired state may follow the result of PairAsync a little later, so it is waited for.
      EXPECT_TRUE(WaitUntil([&] { return device->IsPaired(); }, Bound));
    } else {
      EXPECT_FALSE(device->IsPaired());
    }
  }
}

// A pairing handler may wait for the user as long as the user takes: other events still flow.
TEST_P(PlatformContract, APairingHandlerThatWaitsForTheUserStallsNoOtherEvent) {
  ASSERT_NE(Subject().GetDefaultAdapterAsync(), nullptr);
  auto watcher = Subject().CreateAdvertisementWatcher();
  auto heard = std::make_shared<Recorder<uint64_t>>();
  EventRegistration received = watcher->AddReceived(
      [heard](const AdvertisementReceivedEventArgs& args) { heard->Add(args.BluetoothAddress); });
  watcher->Start();
  // Shows that reports arrive at all before the pairing starts, so that a later silence can be
  // blamed on the waiting handler.
  ASSERT_TRUE(heard->WaitForCount(1));

  auto device = Device();
  ASSERT_NE(device, nullptr);
  auto pairing = device->CustomPairing();
  auto asked = std::make_shared<std::promise<void>>();
  // The test keeps the promise and the handler a shared future, which leaves the lambda copyable.
  std::promise<void> answer;
  EventRegistration registration = pairing->AddPairingRequested(
      [asked, answered = answer.get_future().share()](DevicePairingRequestedEventArgs& args) {
        asked->set_value();
        // Longer than Bound, so the test's own waits run out first. It is still limited: if an
        // ASSERT ends the test early, the destructor of result waits for PairAsync, which in turn
        // waits for this handler.
        answered.wait_for(20s);
        args.Accept(ContractGadget::Pin);
      });
  // PairAsync blocks its caller until the handler has answered, so it needs a thread of its own
  // while the test goes on.
  auto result = std::async(std::launch::async, [pairing] {
    return OutcomeOf([&] { return pairing->PairAsync(OfferedKinds, Protection); });
  });
  ASSERT_EQ(asked->get_future().wait_for(Bound), std::future_status::ready);

  // Counted once the handler is known to be waiting, since the watcher may have heard several
  // reports by then; one more must follow.
  const size_t before = heard->Size();
  backend_->Advertise();
  EXPECT_TRUE(heard->WaitForCount(before + 1)) << "advertisements stalled while the prompt waits";

  answer.set_value();
  ASSERT_EQ(result.wait_for(Bound), std::future_status::ready);
  auto outcome = result.get();
  ASSERT_TRUE(outcome.Value) << "PlatformError " << outcome.Error;
  EXPECT_TRUE(Succeeded(*outcome.Value));
  watcher->Stop();
}

TEST_P(PlatformContract, NotificationsArriveInOrderOffTheTestThreadPastAFailingDelivery) {
  Link link = Open();
  ASSERT_TRUE(link.Characteristic);
  struct Seen {
    Bytes Value;
    std::thread::id Thread;
  };
  // The handler records a value before it may throw, so the failed delivery is counted and
  // compared like the others.
  auto seen = std::make_shared<Recorder<Seen>>();
  EventRegistration registration =
      link.Characteristic->AddValueChanged([seen](std::span<const uint8_t> value, bool) {
        seen->Add({Bytes(value.begin(), value.end()), std::this_thread::get_id()});
        // One failing delivery fails only itself.
        if (value[0] == 0) ThrowPlatformError(ErrorCodes::Fail);
      });

  std::vector<Bytes> sent;
  for (size_t i = 0; i < 40; ++i) {
    // Lengths vary from 1 up to at most 182, the MTU less 3: i = 1 gives 38, i = 4 gives 149, and
    // i = 5 wraps (185 % 182 = 3) to 4. No value is empty, so the handler may read value[0].
    Bytes value(1 + (i * 37) % (ContractGadget::Mtu - 3));
    for (size_t at = 0; at < value.size(); ++at) value[at] = static_cast<uint8_t>(i + at);
    backend_->Notify(value);
    sent.push_back(std::move(value));
  }

  ASSERT_TRUE(seen->WaitForCount(sent.size()));
  std::vector<Bytes> received;
  for (const Seen& s : seen->Items()) {
    received.push_back(s.Value);
    EXPECT_NE(s.Thread, std::this_thread::get_id());
  }
  // Compares the whole sequence, so a lost, repeated, cut or reordered notification fails here.
  EXPECT_EQ(received, sent);
}

// Whatever a handler throws, on the notification thread or the event thread, fails that one
// delivery: the process carries on and the next delivery arrives.
TEST_P(PlatformContract, WhateverAHandlerThrowsFailsOnlyThatDelivery) {
  Link link = Open();
  ASSERT_TRUE(link.Characteristic);
  auto watcher = Subject().CreateAdvertisementWatcher();
  watcher->Start();
  // One link and one watcher serve all rounds, so damage done by one kind of exception would also
  // show in the rounds after it.
  for (const Thrower& thrower : Throwers) {
    SCOPED_TRACE(thrower.Name);
    auto values = std::make_shared<Recorder<uint8_t>>();
    EventRegistration valueChanged = link.Characteristic->AddValueChanged(
        [values, thrower](std::span<const uint8_t> value, bool) {
          values->Add(value[0]);
          thrower.Throw();
        });
    auto reports = std::make_shared<Recorder<uint64_t>>();
    EventRegistration received =
        watcher->AddReceived([reports, thrower](const AdvertisementReceivedEventArgs& args) {
          reports->Add(args.BluetoothAddress);
          thrower.Throw();
        });

    for (uint8_t i = 1; i <= 3; ++i) backend_->Notify(Bytes{i});
    backend_->Advertise();
    // The second advertisement is sent only after the first report has reached the throwing
    // handler. The second report is thus a delivery made after a failed one.
    ASSERT_TRUE(reports->WaitForCount(1));
    backend_->Advertise();

    ASSERT_TRUE(values->WaitForCount(3));
    // The handler throws on all three values, so seeing 2 and 3 shows that delivery went on after
    // a failure.
    EXPECT_EQ(values->Items(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(reports->WaitForCount(2)) << "the report after a failed one";
  }
  watcher->Stop();
}

TEST_P(PlatformContract, ChunkedWritesReachTheGadgetByteExactWithAndWithoutResponse) {
  Link link = Open();
  ASSERT_TRUE(link.Session && link.Characteristic);
  Bytes data(3000);
  // i * 131 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern: byte 0 is 0 but
  // byte 256 is 1, which helps to show lost or swapped pieces.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131 + i / 251));

  WriteInChunks(link, data, GattWriteOption::WriteWithResponse);
  WriteInChunks(link, data, GattWriteOption::WriteWithoutResponse);

  // The gadget's record spans both passes, so the data is expected twice in a row, the writes with
  // response first.
  Bytes both(2 * data.size());
  for (size_t i = 0; i < both.size(); ++i) both[i] = data[i % data.size()];
  EXPECT_TRUE(GadgetReceives(both));
}

// The status handler reads the sender's status, as the link code does; the loss is reported as
// Disconnected there and on the device, writes fail, and a new session connects again.
TEST_P(PlatformContract, LinkLossIsReportedAsDisconnectedAndFailsLaterWrites) {
  Link link = Open();
  ASSERT_TRUE(link.Characteristic);
  struct Status {
    BluetoothConnectionStatus Value;
    std::thread::id Thread;
  };
  auto statuses = std::make_shared<Recorder<Status>>();
  EventRegistration registration =
      link.Device->AddConnectionStatusChanged([statuses](BluetoothLEDevice& sender) {
        statuses->Add({sender.ConnectionStatus(), std::this_thread::get_id()});
      });

  backend_->DropLink();

  // Looks at the latest status only, as other changes may be reported before the loss.
  ASSERT_TRUE(statuses->WaitFor([](const auto& items) {
    return !items.empty() && items.back().Value == BluetoothConnectionStatus::Disconnected;
  }));
  for (const Status& status : statuses->Items()) {
    EXPECT_NE(status.Thread, std::this_thread::get_id());
  }
  EXPECT_EQ(link.Device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);
  // Both write options are tried, and either an exception or a failed status will do.
  EXPECT_TRUE(WriteFailed(*link.Characteristic, GattWriteOption::WriteWithResponse));
  EXPECT_TRUE(WriteFailed(*link.Characteristic, GattWriteOption::WriteWithoutResponse));

  // Uses the ID of the old device object, and that same object must then report Connected again.
  auto again = Subject().GattSessionFromDeviceIdAsync(link.Device->BluetoothDeviceId());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(link.Device->ConnectionStatus(), BluetoothConnectionStatus::Connected);
}

// After Remove returns, events that happen later do not reach the handler; the handlers that
// stay registered still get them.
TEST_P(PlatformContract, ARemovedHandlerGetsNoLaterDelivery) {
  Link link = Open();
  ASSERT_TRUE(link.Characteristic);
  // The kept handlers serve as markers: once they have seen an event, the test checks that the
  // removed ones did not get it.
  auto kept = std::make_shared<Recorder<Bytes>>();
  auto removed = std::make_shared<Recorder<Bytes>>();
  EventRegistration keptValue =
      link.Characteristic->AddValueChanged([kept](std::span<const uint8_t> value, bool) {
        kept->Add({value.begin(), value.end()});
      });
  EventRegistration removedValue =
      link.Characteristic->AddValueChanged([removed](std::span<const uint8_t> value, bool) {
        removed->Add({value.begin(), value.end()});
      });
  auto keptStatus = std::make_shared<Recorder<BluetoothConnectionStatus>>();
  auto removedStatus = std::make_shared<Recorder<BluetoothConnectionStatus>>();
  EventRegistration keptStatusRegistration = link.Device->AddConnectionStatusChanged(
      [keptStatus](BluetoothLEDevice& sender) { keptStatus->Add(sender.ConnectionStatus()); });
  EventRegistration removedStatusRegistration =
      link.Device->AddConnectionStatusChanged([removedStatus](BluetoothLEDevice& sender) {
        removedStatus->Add(sender.ConnectionStatus());
      });

  // Both handlers must get the first value, or the silence of the removed one would prove nothing.
  backend_->Notify(Bytes{1});
  ASSERT_TRUE(kept->WaitForCount(1));
  ASSERT_TRUE(removed->WaitForCount(1));
  removedValue.Remove();
  // A registration tests false once it has been removed.
  EXPECT_FALSE(removedValue);
  removedStatusRegistration.Remove();
  backend_->Notify(Bytes{2});
  backend_->DropLink();

  ASSERT_TRUE(kept->WaitForCount(2));
  ASSERT_TRUE(keptStatus->WaitFor([](const auto& items) {
    return !items.empty() && items.back() == BluetoothConnectionStatus::Disconnected;
  }));
  EXPECT_EQ(removed->Items(), std::vector<Bytes>{Bytes{1}});
  // Other statuses may have come in before the removal, so only Disconnected, which happens after
  // it, is ruled out.
  for (auto status : removedStatus->Items()) {
    EXPECT_NE(status, BluetoothConnectionStatus::Disconnected);
  }
}

// The link code releases the link while holding the lock that a running status handler waits
// for: neither removing the handler nor closing the objects may wait for that handler.
TEST_P(PlatformContract, RemoveAndCloseDoNotWaitForAHandlerThatIsRunning) {
  Link link = Open();
  ASSERT_TRUE(link.Session);
  struct Gate {
    std::promise<void> Entered;
    // The handler may run more than once, and a second set_value on the same promise would throw.
    // exchange returns false only for the first caller.
    std::atomic<bool> EnteredOnce{false};
    std::promise<void> Release;
    // Initialised from Release, so it must stay declared after it.
    std::shared_future<void> Released = Release.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  EventRegistration registration =
      link.Device->AddConnectionStatusChanged([gate](BluetoothLEDevice&) {
        if (!gate->EnteredOnce.exchange(true)) gate->Entered.set_value();
        gate->Released.wait_for(20s);
      });
  // Runs on its own thread, so the test reaches the gate even if a backend's DropLink does not
  // return while the handler is blocked.
  auto dropping = std::async(std::launch::async, [this] { backend_->DropLink(); });
  ASSERT_EQ(gate->Entered.get_future().wait_for(Bound), std::future_status::ready);

  // Done on a separate thread, so that a Remove or Close that waits for the handler fails the
  // timed wait below and does not hang the test.
  auto releasing = std::async(std::launch::async, [&] {
    registration.Remove();
    link.Session->Close();
    link.Device->Close();
  });
  // An EXPECT, so that after a failure the gate is still opened below and both threads can finish.
  EXPECT_EQ(releasing.wait_for(Bound), std::future_status::ready);

  gate->Release.set_value();
  dropping.get();
  releasing.get();
}

// After Close returns, none of the device's handlers starts again; another device object of
// the same gadget keeps its own.
TEST_P(PlatformContract, AClosedDeviceRunsNoHandlerAgain) {
  Link link = Open();
  ASSERT_TRUE(link.Session);
  // A second device object for the gadget that link.Device already represents; closing it must
  // leave the first one's handler in place.
  auto closed = Subject().FromBluetoothAddressAsync(backend_->GadgetAddress());
  ASSERT_NE(closed, nullptr);
  auto closedCalls = std::make_shared<Recorder<int>>();
  auto openStatuses = std::make_shared<Recorder<BluetoothConnectionStatus>>();
  EventRegistration closedRegistration = closed->AddConnectionStatusChanged(
      [closedCalls](BluetoothLEDevice&) { closedCalls->Add(1); });
  EventRegistration openRegistration = link.Device->AddConnectionStatusChanged(
      [openStatuses](BluetoothLEDevice& sender) { openStatuses->Add(sender.ConnectionStatus()); });

  // The registration is left in place on purpose: Close alone has to silence the handler.
  closed->Close();
  backend_->DropLink();

  // Once the open device has reported the loss, the closed one is expected to have had no call.
  ASSERT_TRUE(openStatuses->WaitFor([](const auto& items) {
    return !items.empty() && items.back() == BluetoothConnectionStatus::Disconnected;
  }));
  EXPECT_EQ(closedCalls->Size(), 0u);
}

TEST_P(PlatformContract, ClosingTheDeviceEndsItsPendingPairing) {
  // Has to come before PairAsync, because holding applies only to pairings from now on.
  backend_->HoldPairing();
  auto device = Device();
  ASSERT_NE(device, nullptr);
  auto pairing = device->CustomPairing();
  EventRegistration registration = pairing->AddPairingRequested(
      [](DevicePairingRequestedEventArgs& args) { args.Accept(ContractGadget::Pin); });
  auto pending = std::async(std::launch::async, [pairing] {
    return OutcomeOf([&] { return pairing->PairAsync(OfferedKinds, Protection); });
  });
  // Makes sure that Close meets a pairing which is already pending, and not one that has yet to
  // start.
  ASSERT_TRUE(backend_->WaitForHeldPairing(Bound));

  device->Close();

  // Leaving the test destroys pending, whose destructor waits for the async call. A pairing that
  // stays stuck would hang there, so it is cancelled before the failure is reported.
  if (pending.wait_for(Bound) != std::future_status::ready) {
    Subject().CancelPendingCalls();  // ends the pairing, so that the test can end
    FAIL() << "the pairing still waits after its device was closed";
  }
  auto outcome = pending.get();
  // An exception and an unsuccessful status are both accepted. Error is tested first, because
  // Value is empty when the call threw.
  EXPECT_TRUE(outcome.Error != 0 || !Succeeded(*outcome.Value))
      << "a pairing of a closed device paired";
}

// The bridge's stop: a pending pairing ends at once with Cancelled, and so do later calls that
// would wait on the gadget or the user.
TEST_P(PlatformContract, CancelEndsAPendingPairingAndLaterWaitsAtOnce) {
  backend_->HoldPairing();
  auto device = Device();
  ASSERT_NE(device, nullptr);
  auto pairing = device->CustomPairing();
  EventRegistration registration = pairing->AddPairingRequested(
      [](DevicePairingRequestedEventArgs& args) { args.Accept(ContractGadget::Pin); });
  auto pending = std::async(std::launch::async, [pairing] {
    return ErrorCodeOf([&] { pairing->PairAsync(OfferedKinds, Protection); });
  });
  // The cancel must hit a pairing that is under way; a cancel before it would test only the later
  // calls.
  ASSERT_TRUE(backend_->WaitForHeldPairing(Bound));

  Subject().CancelPendingCalls();

  ASSERT_EQ(pending.wait_for(Bound), std::future_status::ready);
  EXPECT_EQ(pending.get(), ErrorCodes::Cancelled);
  // The cancel lasts: calls started after it, with no second cancel, must end with Cancelled too.
  EXPECT_EQ(ErrorCodeOf([&] { pairing->PairAsync(OfferedKinds, Protection); }),
            ErrorCodes::Cancelled);
  EXPECT_EQ(
      ErrorCodeOf([&] { Subject().GattSessionFromDeviceIdAsync(device->BluetoothDeviceId()); }),
      ErrorCodes::Cancelled);
  EXPECT_EQ(ErrorCodeOf([&] {
              device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
            }),
            ErrorCodes::Cancelled);
  // Releasing does not wait on the gadget or the user, so it must still work without an exception.
  EXPECT_EQ(ErrorCodeOf([&] {
              registration.Remove();
              device->Close();
            }),
            0);
}

// After the stop's cancel, the link still carries writes and is taken down in order.
TEST_P(PlatformContract, AfterCancelWritesAndTheReleaseStillRun) {
  Link link = Open();
  ASSERT_TRUE(link.Characteristic);
  // The handlers do nothing; they are registered so that the release below has something to
  // remove.
  EventRegistration value =
      link.Characteristic->AddValueChanged([](std::span<const uint8_t>, bool) {});
  EventRegistration status = link.Device->AddConnectionStatusChanged([](BluetoothLEDevice&) {});
  auto watcher = Subject().CreateAdvertisementWatcher();
  EventRegistration received = watcher->AddReceived([](const AdvertisementReceivedEventArgs&) {});
  watcher->Start();

  Subject().CancelPendingCalls();

  Bytes data{1, 2, 3, 4, 5};
  WriteInChunks(link, data, GattWriteOption::WriteWithResponse);
  WriteInChunks(link, data, GattWriteOption::WriteWithoutResponse);
  // Five bytes from each pass, in order, so neither write option may be dropped after the cancel.
  EXPECT_TRUE(GadgetReceives({1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  // Takes the link down from the inside out: the subscription, the handlers, the watcher, then the
  // session and the device. A PlatformError from any step makes the result non-zero.
  EXPECT_EQ(ErrorCodeOf([&] {
              EXPECT_EQ(link.Characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                            GattClientCharacteristicConfigurationDescriptorValue::None),
                        GattCommunicationStatus::Success);
              value.Remove();
              status.Remove();
              received.Remove();
              watcher->Stop();
              link.Session->Close();
              link.Device->Close();
            }),
            0);
}

// Reports arrive off the test thread while the watcher runs; after Stop returns, none does.
TEST_P(PlatformContract, AWatcherHearsTheGadgetOnlyWhileStarted) {
  ASSERT_NE(Subject().GetDefaultAdapterAsync(), nullptr);
  struct Report {
    AdvertisementReceivedEventArgs Args;
    std::thread::id Thread;
  };
  const uint64_t address = backend_->GadgetAddress();
  // True when at least one report is from the gadget, so reports from other addresses do no harm.
  auto fromGadget = [address](const auto& items) {
    return std::any_of(items.begin(), items.end(),
                       [address](const Report& r) { return r.Args.BluetoothAddress == address; });
  };
  auto listen = [](BluetoothLEAdvertisementWatcher& watcher,
                   const std::shared_ptr<Recorder<Report>>& reports) {
    // An active scan also asks for scan responses, where an advertiser may put data that its
    // advertisement lacks.
    watcher.SetScanningMode(BluetoothLEScanningMode::Active);
    return watcher.AddReceived([reports](const AdvertisementReceivedEventArgs& args) {
      reports->Add({args, std::this_thread::get_id()});
    });
  };
  auto watcher = Subject().CreateAdvertisementWatcher();
  auto heard = std::make_shared<Recorder<Report>>();
  EventRegistration registration = listen(*watcher, heard);

  watcher->Start();
  ASSERT_TRUE(heard->WaitFor(fromGadget));
  watcher->Stop();

  // Read after Stop has returned, as the count that must not grow while the second watcher
  // listens.
  const size_t heardWhileStarted = heard->Size();
  bool named = false;
  for (const Report& report : heard->Items()) {
    EXPECT_NE(report.Thread, std::this_thread::get_id());
    const auto& uuids = report.Args.ServiceUuids;
    // Address, name and service must all be in one report, but it need not be the first; one such
    // report is enough.
    named |= report.Args.BluetoothAddress == address &&
             report.Args.LocalName == ContractGadget::Name &&
             std::find(uuids.begin(), uuids.end(), UartServiceUuid) != uuids.end();
  }
  EXPECT_TRUE(named) << "a report with the gadget's name and the UART service";

  // Another scan hears the next advertisement; the stopped one does not.
  auto other = Subject().CreateAdvertisementWatcher();
  auto heardLater = std::make_shared<Recorder<Report>>();
  EventRegistration otherRegistration = listen(*other, heardLater);
  other->Start();
  // Sent after Start, since an advertisement is heard only by the scans that run at that moment.
  backend_->Advertise();
  ASSERT_TRUE(heardLater->WaitFor(fromGadget));
  other->Stop();
  // The second watcher has heard the gadget by now, so an unchanged count means that the stopped
  // one stayed silent while advertisements were being delivered.
  EXPECT_EQ(heard->Size(), heardWhileStarted);
}

}  // namespace
}  // namespace quorvane::ble::contract
