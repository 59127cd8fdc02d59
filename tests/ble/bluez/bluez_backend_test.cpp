// The BlueZ backend against the mock BlueZ on a private bus: each platform operation mapped to
// BlueZ over the real D-Bus protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ble/bluez/bluez_platform.h"
#include "ble/bluez/mock_bluez_env.h"
#include "support/recorder.h"
#include "support/wait_until.h"

namespace quorvane::ble::bluez {
namespace {

using quorvane::testing::Recorder;
using quorvane::testing::WaitUntil;
using testing::AddressValue;
using testing::MockBluez;
using testing::Options;
using testing::TestTimeouts;
using namespace std::chrono_literals;

// The gadget most tests use. The same address also appears as the integer 0xC0FFEE000001 and as
// the object path ending in dev_C0_FF_EE_00_00_01, so a change here must be made in those
// spellings too.
constexpr char Gadget[] = "C0:FF:EE:00:00:01";
// The ceremonies a test offers to PairAsync. The table in
// PairingAsksTheHandlerForEachKindAndMapsTheOutcome expects them as the numbers 1 for authorize, 4
// for a passkey to type in and 8 for a number to compare.
constexpr uint32_t OfferedKinds = DevicePairingKinds::ConfirmOnly | DevicePairingKinds::ProvidePin |
                                  DevicePairingKinds::ConfirmPinMatch;

// Pastes the JSON together as plain text. gadgets is the inside of an array, with its own commas
// between entries, while adapters must bring its brackets: Scenario("", "[]") describes BlueZ
// running with neither adapters nor gadgets.
std::string Scenario(const std::string& gadgets = "",
                     const std::string& adapters = R"([{"name": "hci0", "powered": true}])") {
  return R"({"adapters": )" + adapters + R"(, "gadgets": [)" + gadgets + "]}";
}

// A paired gadget that BlueZ knows from its storage.
std::string PairedGadget(const std::string& address, const std::string& extra = "") {
  // extra lands directly behind the last member, so it has to start with a comma, as in R"(,
  // "mtu": 23)". Since advertising is false, a scan does not report such a gadget; it is found by
  // address only.
  return R"({"address": ")" + address + R"(", "name": "Quorvane-P", "paired": true,
             "advertising": false)" +
         extra + "}";
}

// A pairing under way whose handler, like a user at the prompt, answers only when the test
// says so (or after 20 s). Its PairAsync runs on a thread of its own.
class PairingAtAPrompt {
 public:
  // The handler is registered before PairAsync starts, so the request cannot arrive while nobody
  // listens. Both promises are held by shared pointers, and the handler keeps the asked one and a
  // shared future of the answer, so it does not reach back into this object from BlueZ's side of
  // the work.
  explicit PairingAtAPrompt(BluetoothLEDevice& device) : pairing_(device.CustomPairing()) {
    registration_ =
        pairing_->AddPairingRequested([asked = asked_, answered = answer_->get_future().share()](
                                          DevicePairingRequestedEventArgs& args) {
          // A promise can be fulfilled only once, so a second request to the same object would
          // throw here. One object therefore stands for one prompt.
          asked->set_value();
          answered.wait_for(20s);
          args.Accept();
        });
    // PairAsync blocks until the pairing is over, so it needs its own thread for the test to go
    // on. The lambda owns the pairing object through its copied shared pointer.
    result_ = std::async(std::launch::async, [pairing = pairing_] {
      return pairing->PairAsync(OfferedKinds,
                                DevicePairingProtectionLevel::EncryptionAndAuthentication);
    });
  }
  // The answer has to come before the members go: the future of std::async blocks in its
  // destructor until PairAsync returns, and an unanswered handler would keep it there for up to 20
  // s when a test leaves early.
  ~PairingAtAPrompt() { Answer(); }

  // Takes the future out of the promise, which is possible only once, so a test may call this a
  // single time per object.
  bool WaitUntilAsked() { return asked_->get_future().wait_for(10s) == std::future_status::ready; }
  // May be called repeatedly: the flag keeps the destructor from fulfilling the promise a second
  // time, which would throw. The flag is not synchronized, so call this from the test's thread
  // only.
  void Answer() {
    if (!answered_) answer_->set_value();
    answered_ = true;
  }
  std::future<DevicePairingResultStatus>& Result() { return result_; }

 private:
  std::shared_ptr<DeviceInformationCustomPairing> pairing_;
  EventRegistration registration_;
  std::shared_ptr<std::promise<void>> asked_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> answer_ = std::make_shared<std::promise<void>>();
  bool answered_ = false;
  // Declared last so that it is destroyed first: its destructor waits for the pairing thread while
  // the registration and the promises still exist.
  std::future<DevicePairingResultStatus> result_;
};

// The connection statuses a device reports, in order, while this lives.
// Switches the characteristic's notifications on or off.
GattCommunicationStatus Subscribe(GattCharacteristic& characteristic, bool on) {
  return characteristic.WriteClientCharacteristicConfigurationDescriptorAsync(
      on ? GattClientCharacteristicConfigurationDescriptorValue::Notify
         : GattClientCharacteristicConfigurationDescriptorValue::None);
}

// Collects a device's status changes from construction on. A test creates it before the session is
// opened, otherwise the first Connected could be reported before anybody records it.
class StatusLog {
 public:
  explicit StatusLog(BluetoothLEDevice& device)
      : registration_(
            device.AddConnectionStatusChanged([statuses = statuses_](BluetoothLEDevice& sender) {
              // The status is read from the device when the handler runs; the event itself carries
              // none. The handler shares ownership of the recorder, so it does not depend on the
              // StatusLog object.
              statuses->Add(sender.ConnectionStatus());
            })) {}
  // Whether the last one reported is, or soon becomes, status.
  bool Last(BluetoothConnectionStatus status) {
    // Looks at the newest entry only, and an entry that is already there satisfies it at once. To
    // prove a new loss of the link, a test first waits for Connected and then for Disconnected.
    return statuses_->WaitFor(
        [status](const auto& items) { return !items.empty() && items.back() == status; });
  }
  bool WaitForCount(size_t count) { return statuses_->WaitForCount(count); }

 private:
  // Must stay above registration_: members are initialized in declaration order, and the
  // registration's handler copies this pointer.
  std::shared_ptr<Recorder<BluetoothConnectionStatus>> statuses_ =
      std::make_shared<Recorder<BluetoothConnectionStatus>>();
  EventRegistration registration_;
};

// Searches the mock's call log for a method by exact name and for argsPart anywhere in the
// arguments. An empty argsPart is found at position 0 of every string, so it matches a call with
// whatever arguments.
bool HasCall(const std::vector<std::pair<std::string, std::string>>& calls,
             const std::string& method, const std::string& argsPart = "") {
  for (const auto& [name, args] : calls) {
    if (name == method && args.find(argsPart) != std::string::npos) return true;
  }
  return false;
}

// The code of the PlatformError that fn throws; 0 when it throws none.
int32_t ErrorCodeOf(const std::function<void()>& fn) {
  // Turns the outcome into a plain number, so that a lambda run by std::async can hand it over
  // through its future. Other exception types pass through and would surface at the future's
  // get().
  try {
    fn();
  } catch (const PlatformError& error) {
    return error.Code();
  }
  return 0;
}

// Each test builds its own mock world with Start and then drives the platform as the link code
// would. The mock offers the view from the other side: its call log, the gadgets' states and the
// writes they received.
class BluezBackend : public ::testing::Test {
 protected:
  // The mock comes first because the platform is to find its bus. Tests call this themselves, not
  // SetUp, since nearly each one needs another scenario, and some call it once per loop round.
  void Start(const std::string& scenario, BluezTimeouts timeouts = TestTimeouts()) {
    mock_ = std::make_unique<MockBluez>(scenario);
    platform_ = CreateBluezPlatform(timeouts);
  }
  // The platform goes while the mock still runs, so its last calls, such as UnregisterAgent, reach
  // a living bus. Tests that loop over scenarios call this at the end of each round; the further
  // call by GoogleTest then resets null pointers and does nothing. In those rounds the device and
  // session objects are still in scope, so they must bear outliving the platform pointer.
  void TearDown() override {
    platform_.reset();
    mock_.reset();
  }

  // The device as an attempt finds it: adapter first (which reads BlueZ's objects).
  std::shared_ptr<BluetoothLEDevice> Device(const std::string& address) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A null device is left for the caller to check.
    EXPECT_NE(platform_->GetDefaultAdapterAsync(), nullptr);
    return platform_->FromBluetoothAddressAsync(AddressValue(address));
  }

  // The device with its GATT session open, as an attempt opens the link; either is null when it
  // could not be had.
  struct OpenLink {
    // Tests unpack this with structured bindings as [device, session], so the order of the two
    // fields is part of its use.
    std::shared_ptr<BluetoothLEDevice> device;
    std::shared_ptr<GattSession> session;
  };
  OpenLink Open(const std::string& address) {
    OpenLink link{Device(address), nullptr};
    // Without a device there is no id to open a session with; the null device then comes back with
    // a null session, and the caller's one check of both catches it.
    if (link.device) {
      link.session = platform_->GattSessionFromDeviceIdAsync(link.device->BluetoothDeviceId());
    }
    return link;
  }

  // Looks the characteristic up anew on each call, and tests rely on two calls giving two objects
  // for the same remote characteristic, each with its own handlers. The service object is let go
  // on return, so the characteristic must work without it. Null means that the service or the
  // characteristic was not found.
  std::shared_ptr<GattCharacteristic> Characteristic(BluetoothLEDevice& device, const Uuid& uuid) {
    auto services =
        device.GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
    if (services.Services.empty()) return nullptr;
    auto found = services.Services.front()->GetCharacteristicsForUuidAsync(
        uuid, BluetoothCacheMode::Uncached);
    return found.Characteristics.empty() ? nullptr : found.Characteristics.front();
  }

  // Writes 1 MiB and has it echoed (bodies of RelaysAMegabyteByteExactThroughWritesAndEchoes).
  void RelayAMegabyte(const std::string& options);

  // Declared before platform_, so that it is destroyed after it, the same order that TearDown
  // keeps.
  std::unique_ptr<MockBluez> mock_;
  std::unique_ptr<Platform> platform_;
};

// The absence of an adapter has to come back as null in all three situations. An exception out of
// GetDefaultAdapterAsync would fail the test as well.
TEST_F(BluezBackend, HasNoAdapterWithoutBluezOrItsAdapters) {
  Start(Scenario("", "[]"));
  EXPECT_EQ(platform_->GetDefaultAdapterAsync(), nullptr) << "BlueZ without adapters";

  // The same platform object has already talked to BlueZ here, so it must notice that the service
  // has gone and not answer from what it read before.
  mock_->StopBluez();
  EXPECT_EQ(platform_->GetDefaultAdapterAsync(), nullptr) << "org.bluez not on the bus";

  platform_ = CreateBluezPlatform(TestTimeouts());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-bus", 1);
  EXPECT_EQ(platform_->GetDefaultAdapterAsync(), nullptr) << "no system bus at all";
}

TEST_F(BluezBackend, DefaultAdapterIsTheLowestHciAndItsRadioFollowsPowered) {
  // hci1 is listed first and is powered, hci0 is neither. Picking the first entry or the first
  // powered adapter would thus give the wrong radio, which the Off state below reveals.
  Start(Scenario("", R"([{"name": "hci1", "powered": true}, {"name": "hci0", "powered": false}])"));
  auto adapter = platform_->GetDefaultAdapterAsync();
  ASSERT_NE(adapter, nullptr);
  auto radio = adapter->GetRadio();
  ASSERT_NE(radio, nullptr);
  EXPECT_EQ(radio->State(), RadioState::Off) << "hci0, not hci1";

  // The state is read right after the call without polling, so SetState may return only once the
  // new state can be seen.
  radio->SetState(RadioState::On);
  EXPECT_EQ(radio->State(), RadioState::On);

  // This change comes from outside the bridge and reaches the platform through the bus some time
  // later, hence the polling.
  mock_->SetAdapterPowered("hci0", false);
  EXPECT_TRUE(WaitUntil([&] { return radio->State() == RadioState::Off; }));
}

// Three gadgets, three rules: 01 advertises twice with different signal strengths, 03 sends its
// name only in a later report, and 02 is remembered by BlueZ but silent.
TEST_F(BluezBackend, WatcherReportsWhatAdvertisesDuringTheWindowOnly) {
  Start(Scenario(std::string(R"({"address": "C0:FF:EE:00:00:01", "name": "Quorvane-1",
                                 "rssi": -60, "rssi_steps": [-50]},
                                {"address": "C0:FF:EE:00:00:03", "name": "Late", "name_later": true,
                                 "uuids": []},)") +
                 PairedGadget("C0:FF:EE:00:00:02")));
  ASSERT_NE(platform_->GetDefaultAdapterAsync(), nullptr);
  auto watcher = platform_->CreateAdvertisementWatcher();
  auto seen = std::make_shared<Recorder<AdvertisementReceivedEventArgs>>();
  watcher->SetScanningMode(BluetoothLEScanningMode::Active);
  auto registration211 =
      watcher->AddReceived([seen](const AdvertisementReceivedEventArgs& args) { seen->Add(args); });
  watcher->Start();

  // Asks whether some report came from the address and also meets pred. One address has several
  // reports, so testing just the first one for it would not do.
  auto has = [](const auto& items, uint64_t address, auto pred) {
    for (const auto& item : items) {
      if (item.BluetoothAddress == address && pred(item)) return true;
    }
    return false;
  };
  // Waits for the last thing each advertising gadget does: the step from -60 to -50 dBm, and the
  // late name. Once both are in, the earlier reports are in the list too and can be checked
  // without further waiting.
  ASSERT_TRUE(seen->WaitFor([&](const auto& items) {
    return has(items, 0xC0FFEE000001,
               [](const auto& a) { return a.RawSignalStrengthInDBm == -50; }) &&
           has(items, 0xC0FFEE000003, [](const auto& a) { return a.LocalName == "Late"; });
  }));
  auto items = seen->Items();
  // The wait above has proved that a report from this address exists, so the iterator can be
  // dereferenced without comparing it to end().
  auto first = std::find_if(items.begin(), items.end(),
                            [](const auto& a) { return a.BluetoothAddress == 0xC0FFEE000001; });
  EXPECT_EQ(first->LocalName, "Quorvane-1");
  EXPECT_EQ(first->RawSignalStrengthInDBm, -60);
  EXPECT_EQ(first->ServiceUuids, std::vector<Uuid>{UartServiceUuid});
  // Gadget 03 must have been reported once without a name before it was reported as Late: a
  // watcher that held reports back until the name is known would fail here.
  EXPECT_TRUE(has(items, 0xC0FFEE000003, [](const auto& a) { return a.LocalName.empty(); }))
      << "the name came in a later report";
  EXPECT_FALSE(has(items, 0xC0FFEE000002, [](const auto&) { return true; }))
      << "a remembered device that does not advertise is not seen";

  watcher->Stop();
  // Read after Stop, so that the log can hold StopDiscovery as well. The log spells arguments in
  // Python notation, which is why the filter's flag is looked up as True with a capital.
  auto calls = mock_->Calls();
  EXPECT_TRUE(HasCall(calls, "SetDiscoveryFilter", "'Transport': 'le'"));
  // With DuplicateData on, BlueZ keeps reporting a device that advertises again; the change of
  // signal strength awaited above depends on repeated reports.
  EXPECT_TRUE(HasCall(calls, "SetDiscoveryFilter", "'DuplicateData': True"));
  EXPECT_TRUE(HasCall(calls, "StartDiscovery"));
  EXPECT_TRUE(HasCall(calls, "StopDiscovery"));

  // A second watcher hears the next report; the stopped one does not.
  size_t before = seen->Items().size();
  // The stopped watcher and its registration are still alive at this point, so silence on its side
  // comes from Stop and not from destruction.
  auto other = platform_->CreateAdvertisementWatcher();
  auto later = std::make_shared<Recorder<AdvertisementReceivedEventArgs>>();
  auto registration247 =
      other->AddReceived([later](const AdvertisementReceivedEventArgs& args) { later->Add(args); });
  other->Start();
  // BlueZ's RSSI property is a signed 16-bit integer on D-Bus, hence the explicit int16_t; a plain
  // int would make a variant of another type.
  mock_->Advertise(Gadget, Options{{"RSSI", sdbus::Variant(int16_t{-30})}});
  ASSERT_TRUE(later->WaitFor([&](const auto& items) {
    return has(items, 0xC0FFEE000001,
               [](const auto& a) { return a.RawSignalStrengthInDBm == -30; });
  }));
  other->Stop();
  // Compared only after the second watcher got the report, so the report had been sent out by then
  // and the stopped watcher had its chance to receive it wrongly.
  EXPECT_EQ(seen->Items().size(), before);
}

// Covers a paired gadget with a name, a known one without a name, and an address BlueZ has never
// heard of, for which the lookup gives null and not an error.
TEST_F(BluezBackend, DeviceLookupByAddressGivesPairedStateNameAndStatus) {
  Start(Scenario(PairedGadget(Gadget) + R"(, {"address": "C0:FF:EE:00:00:05", "known": true,
                                              "advertising": false})"));
  auto device = Device(Gadget);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->IsPaired());
  EXPECT_EQ(device->Name(), "Quorvane-P");
  // The device id is the BlueZ object path, with underscores for the colons of the address. It is
  // what GattSessionFromDeviceIdAsync takes.
  EXPECT_EQ(device->BluetoothDeviceId(), "/org/bluez/hci0/dev_C0_FF_EE_00_00_01");
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);

  auto nameless = platform_->FromBluetoothAddressAsync(0xC0FFEE000005);
  ASSERT_NE(nameless, nullptr);
  EXPECT_FALSE(nameless->IsPaired());
  EXPECT_EQ(nameless->Name(), "") << "Name, not the Alias that falls back to the address";

  EXPECT_EQ(platform_->FromBluetoothAddressAsync(0xC0FFEE0000FF), nullptr);
}

// One pairing ceremony: what the mock gadget asks for, how the handler reacts and what must come
// out. Only agentReply may be null; pin goes into a std::string and expectedPin is compared with
// one, so both need at least an empty literal.
struct PairingCase {
  const char* pairing;
  uint32_t passkey;
  // Ignore returns from the handler without a decision, which must count as a refusal. AcceptPin
  // passes pin along, whereas Accept takes no text.
  enum { Ignore, Accept, AcceptPin, Cancel } answer;
  const char* pin;
  uint32_t expectedKind;  // 0: the handler is not asked
  // The number shown for comparison, padded to six digits: the passkey 4242 has to reach the
  // handler as 004242.
  const char* expectedPin;
  DevicePairingResultStatus expectedStatus;
  const char* agentReply;  // what the mock's agent call returned, when asked
};

TEST_F(BluezBackend, PairingAsksTheHandlerForEachKindAndMapsTheOutcome) {
  using S = DevicePairingResultStatus;
  // For a passkey the typed text becomes a number on its way to BlueZ: 000042 is replied as 42 and
  // matches the passkey 42. The well-formed but wrong 654321 is sent and fails at the gadget,
  // while 12345a and the seven digits of 1234567 are rejected before a number is sent. The rows
  // starting with error: make Pair() itself fail and check how the D-Bus error name maps to a
  // status.
  const PairingCase cases[] = {
      {"passkey", 123456, PairingCase::AcceptPin, "123456", 4, "", S::Paired, "123456"},
      {"passkey", 42, PairingCase::AcceptPin, "000042", 4, "", S::Paired, "42"},
      {"passkey", 123456, PairingCase::AcceptPin, "654321", 4, "", S::AuthenticationFailure,
       "654321"},
      {"passkey", 123456, PairingCase::AcceptPin, "12345a", 4, "", S::AuthenticationFailure,
       "org.bluez.Error.Rejected"},
      {"passkey", 123456, PairingCase::AcceptPin, "1234567", 4, "", S::AuthenticationFailure,
       "org.bluez.Error.Rejected"},
      {"passkey", 123456, PairingCase::Ignore, "", 4, "", S::AuthenticationFailure,
       "org.bluez.Error.Rejected"},
      {"passkey", 123456, PairingCase::Cancel, "", 4, "", S::AuthenticationFailure,
       "org.bluez.Error.Canceled"},
      {"confirm", 4242, PairingCase::Accept, "", 8, "004242", S::Paired, "RequestConfirmation"},
      {"confirm", 4242, PairingCase::Ignore, "", 8, "004242", S::AuthenticationFailure,
       "org.bluez.Error.Rejected"},
      {"confirm", 4242, PairingCase::Cancel, "", 8, "004242", S::AuthenticationFailure,
       "org.bluez.Error.Canceled"},
      {"authorize", 0, PairingCase::Accept, "", 1, "", S::Paired, "RequestAuthorization"},
      {"justworks", 0, PairingCase::Ignore, "", 0, "", S::Paired, nullptr},
      {"display", 777, PairingCase::Ignore, "", 0, "", S::Paired, nullptr},
      {"error:org.bluez.Error.AuthenticationTimeout", 0, PairingCase::Ignore, "", 0, "",
       S::AuthenticationTimeout, nullptr},
      {"error:org.bluez.Error.AuthenticationCanceled", 0, PairingCase::Ignore, "", 0, "",
       S::PairingCanceled, nullptr},
      {"error:org.bluez.Error.AuthenticationRejected", 0, PairingCase::Ignore, "", 0, "",
       S::RejectedByHandler, nullptr},
      {"error:org.bluez.Error.ConnectionAttemptFailed", 0, PairingCase::Ignore, "", 0, "",
       S::ConnectionRejected, nullptr},
      {"error:org.bluez.Error.InProgress", 0, PairingCase::Ignore, "", 0, "",
       S::OperationAlreadyInProgress, nullptr},
      {"error:org.bluez.Error.Failed", 0, PairingCase::Ignore, "", 0, "", S::Failed, nullptr},
      {"error:org.bluez.Error.NotReady", 0, PairingCase::Ignore, "", 0, "", S::Failed, nullptr},
  };
  // This paired gadget is used after the loop. Its address ends in 01:00, clear of the loop's
  // addresses, which run from 00:01 to 00:14 in hexadecimal for the twenty cases.
  Start(Scenario(PairedGadget("C0:FF:EE:00:01:00")));
  ASSERT_NE(platform_->GetDefaultAdapterAsync(), nullptr);

  int index = 0;
  for (const auto& c : cases) {
    // An address has 17 characters, and the 18th holds the terminating zero.
    char address[18];
    std::snprintf(address, sizeof address, "C0:FF:EE:00:00:%02X", ++index);
    SCOPED_TRACE(std::string(c.pairing) + " answered with '" + c.pin + "'");
    // The gadget appears after the platform has already read BlueZ's objects, so the lookup below
    // also shows that devices added later are found. A fresh gadget per case keeps a pairing from
    // leaking into the next one.
    mock_->AddGadget(address, Options{{"known", sdbus::Variant(true)},
                                      {"advertising", sdbus::Variant(false)},
                                      {"pairing", sdbus::Variant(std::string(c.pairing))},
                                      {"passkey", sdbus::Variant(c.passkey)}});
    // Clears what earlier cases logged. RegisterAgent is expected below in every case, so each
    // pairing has to make sure of its agent anew and not rely on a registration from before.
    mock_->ForgetCalls();
    auto device = platform_->FromBluetoothAddressAsync(AddressValue(address));
    ASSERT_NE(device, nullptr);
    auto pairing = device->CustomPairing();
    struct Asked {
      uint32_t kind;
      std::string pin;
      std::thread::id thread;
    };
    auto asked = std::make_shared<Recorder<Asked>>();
    // The case is captured by value and the recorder by shared pointer, because the handler runs
    // on another thread than the one waiting in PairAsync.
    auto token = pairing->AddPairingRequested([asked, c](DevicePairingRequestedEventArgs& args) {
      asked->Add({args.PairingKind(), args.Pin(), std::this_thread::get_id()});
      if (c.answer == PairingCase::Accept) args.Accept();
      if (c.answer == PairingCase::AcceptPin) args.Accept(c.pin);
      if (c.answer == PairingCase::Cancel) args.Cancel();
    });
    auto status =
        pairing->PairAsync(OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication);
    // The handler is taken off before its records are read, so the list examined below is final.
    token.Remove();

    EXPECT_EQ(status, c.expectedStatus);
    auto requests = asked->Items();
    if (c.expectedKind == 0) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].kind, c.expectedKind);
      EXPECT_EQ(requests[0].pin, c.expectedPin);
      // The handler must not run on the caller's thread, which sits in PairAsync until the answer
      // is there.
      EXPECT_NE(requests[0].thread, std::this_thread::get_id());
    }
    auto calls = mock_->Calls();
    EXPECT_TRUE(HasCall(calls, "RegisterAgent", "'/org/quorvane/agent' 'KeyboardDisplay'"));
    if (c.agentReply) {
      EXPECT_TRUE(HasCall(calls, "AgentReply", c.agentReply));
    }
    // Trusted has to follow the outcome exactly: set after a successful pairing, and left off
    // after each kind of failure.
    bool trusted = mock_->GadgetState(address)["trusted"].get<bool>();
    EXPECT_EQ(trusted, status == S::Paired);
    device->Close();
  }

  // Pair() of a gadget that is paired already.
  auto paired = platform_->FromBluetoothAddressAsync(0xC0FFEE000100);
  ASSERT_NE(paired, nullptr);
  // A gadget that is paired from the start gives AlreadyPaired, a status of its own and not
  // Paired. No handler is registered for this call, so it must come to its end without asking
  // anyone.
  EXPECT_EQ(paired->CustomPairing()->PairAsync(
                OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication),
            S::AlreadyPaired);
}

// BlueZ stops waiting for an answer after its time-out and fails Pair(); the user may still be
// at the prompt. The pairing must not end before its handler does, or the link code would go
// on to the next attempt and its prompts while this one still reads the console.
TEST_F(BluezBackend, PairingThatBlueZCancelsEndsOnlyWhenItsHandlerHasReturned) {
  // The mock gives up on the agent's answer after 0.3 s, far sooner than the 20 s the handler
  // would wait, so the time-out strikes while the prompt is open.
  Start(Scenario(R"({"address": "C0:FF:EE:00:00:02", "known": true, "advertising": false,
                     "pairing": "confirm", "agent_timeout": 0.3})"));
  ASSERT_NE(platform_->GetDefaultAdapterAsync(), nullptr);
  auto device = platform_->FromBluetoothAddressAsync(0xC0FFEE000002);
  ASSERT_NE(device, nullptr);
  PairingAtAPrompt pairing(*device);
  ASSERT_TRUE(pairing.WaitUntilAsked());
  // NoReply in the log shows that BlueZ's side has given up. Only from here on does a pairing that
  // is still running prove that it waits for its handler.
  ASSERT_TRUE(WaitUntil([&] { return HasCall(mock_->Calls(), "AgentReply", "NoReply"); }));
  EXPECT_NE(pairing.Result().wait_for(1s), std::future_status::ready)
      << "the pairing ended while its handler was still waiting for the user";

  pairing.Answer();  // too late: the accept goes nowhere
  ASSERT_EQ(pairing.Result().wait_for(20s), std::future_status::ready);
  // The handler did accept in the end, but the outcome was settled by the time-out, so the result
  // is PairingCanceled and not Paired.
  EXPECT_EQ(pairing.Result().get(), DevicePairingResultStatus::PairingCanceled);
}

TEST_F(BluezBackend, GattSessionConnectsAndFindsTheCharacteristicsByUuid) {
  // The first gadget has an MTU of its own and a second characteristic. The other one is known but
  // not paired, and serves for the lookup without a session.
  Start(Scenario(PairedGadget(Gadget, R"(, "mtu": 185, "tx_char": true)") +
                 R"(, {"address": "C0:FF:EE:00:00:02", "known": true, "advertising": false})"));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Connected);
  // MaxPduSize is the full ATT MTU. A write has 3 bytes less for its data, here 182 of 185, and
  // callers must subtract them.
  EXPECT_EQ(session->MaxPduSize(), 185);

  auto services =
      device->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  EXPECT_EQ(services.Status, GattCommunicationStatus::Success);
  ASSERT_EQ(services.Services.size(), 1u);
  auto& service = *services.Services.front();
  // This one characteristic carries both directions: it can be written with or without response
  // and it notifies. That is why other tests fetch it twice, as writer and as notifier.
  auto rx =
      service.GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached);
  ASSERT_EQ(rx.Characteristics.size(), 1u);
  EXPECT_EQ(rx.Characteristics.front()->CharacteristicProperties(),
            GattCharacteristicProperties::WriteWithoutResponse |
                GattCharacteristicProperties::Write | GattCharacteristicProperties::Notify);
  auto tx = service.GetCharacteristicsForUuidAsync(
      *Uuid::Parse("6E400003-B5A3-F393-E0A9-E50E24DCCA9E"), BluetoothCacheMode::Uncached);
  ASSERT_EQ(tx.Characteristics.size(), 1u);
  EXPECT_EQ(tx.Characteristics.front()->CharacteristicProperties(),
            GattCharacteristicProperties::Notify);
  // A UUID the gadget does not offer gives an empty list, for characteristics as for services; it
  // does not raise an error.
  EXPECT_TRUE(
      service
          .GetCharacteristicsForUuidAsync(*Uuid::Parse("00002A00-0000-1000-8000-00805F9B34FB"),
                                          BluetoothCacheMode::Uncached)
          .Characteristics.empty());
  EXPECT_TRUE(
      device
          ->GetGattServicesForUuidAsync(*Uuid::Parse("0000180F-0000-1000-8000-00805F9B34FB"),
                                        BluetoothCacheMode::Uncached)
          .Services.empty());

  // The mock's state is read directly afterwards, without polling, so Close has to see the
  // disconnection through before it returns.
  session->Close();
  EXPECT_FALSE(mock_->GadgetState(Gadget)["connected"].get<bool>());

  // Without a session the service lookup connects by itself.
  auto other = platform_->FromBluetoothAddressAsync(0xC0FFEE000002);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached)
                .Services.size(),
            1u);
  EXPECT_TRUE(mock_->GadgetState("C0:FF:EE:00:00:02")["connected"].get<bool>());

  // A well-formed id of a device that BlueZ does not know yields null. Failures to connect to a
  // known device are exceptions instead.
  EXPECT_EQ(platform_->GattSessionFromDeviceIdAsync("/org/bluez/hci0/dev_00_00_00_00_00_00"),
            nullptr);
}

// A restarted bluetoothd may take over a link the kernel kept and set Connected without a
// signal; only ServicesResolved is announced. The session must still open, and the device
// must not read as disconnected afterwards.
TEST_F(BluezBackend, ConnectedStateThatBlueZDoesNotSignalIsReadFromIt) {
  Start(Scenario(PairedGadget(Gadget, R"(, "connected_unsignalled": true)")));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Connected);
  // Finding the characteristic shows that the link is usable and that not just the status was
  // corrected.
  EXPECT_NE(Characteristic(*device, UartCharacteristicUuid), nullptr);
}

// Two ways to fail: BlueZ refuses Connect with an error, or it connects and never reports the
// services as resolved. Both must end in a PlatformError whose text names the cause.
TEST_F(BluezBackend, ConnectFailuresAndSilentGadgetsBecomePlatformErrors) {
  BluezTimeouts timeouts = TestTimeouts();
  // Bounds the wait for the silent gadget, which would otherwise last as long as the usual test
  // time-out allows.
  timeouts.Connect = 1s;
  Start(Scenario(PairedGadget(Gadget, R"(, "connect_error":
                                            "org.bluez.Error.Failed:le-connection-abort-by-local")") +
                 "," + PairedGadget("C0:FF:EE:00:00:02", R"(, "resolve": false)")),
        timeouts);
  auto refused = Device(Gadget);
  ASSERT_NE(refused, nullptr);
  // The mock takes the error as name and message joined by a colon, and ErrorText puts the message
  // first with the name in parentheses. ADD_FAILURE inside the try marks the path where nothing
  // was thrown.
  try {
    platform_->GattSessionFromDeviceIdAsync(refused->BluetoothDeviceId());
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(ErrorText(error), "le-connection-abort-by-local (org.bluez.Error.Failed)");
  }

  auto silent = platform_->FromBluetoothAddressAsync(0xC0FFEE000002);
  ASSERT_NE(silent, nullptr);
  try {
    // No session was opened, so the lookup connects by itself and then waits for ServicesResolved,
    // which this gadget withholds. The text has to name what was being waited for.
    silent->GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::Timeout);
    EXPECT_NE(ErrorText(error).find("ServicesResolved"), std::string::npos);
  }
}

// Follows one link through its life with an MTU of 23: writes of both types, notifications, an
// oversized write, an error from the gadget, and finally the loss of the link.
TEST_F(BluezBackend, WritesCarryTheirTypeAndEchoesArriveAsValueChangesInOrder) {
  Start(Scenario(PairedGadget(Gadget, R"(, "mtu": 23)")));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  // Two objects for one characteristic: the echo of what is written through the first must arrive
  // at the handler registered on the second.
  auto writer = Characteristic(*device, UartCharacteristicUuid);
  auto notifier = Characteristic(*device, UartCharacteristicUuid);
  ASSERT_TRUE(writer && notifier);
  auto echoes = std::make_shared<Recorder<std::vector<uint8_t>>>();
  auto registration = notifier->AddValueChanged([echoes](std::span<const uint8_t> value, bool) {
    echoes->Add(std::vector<uint8_t>(value.begin(), value.end()));
  });
  EXPECT_EQ(notifier->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);
  EXPECT_EQ(notifier->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success)
      << "subscribing twice is harmless";

  // 20 bytes is the most a write can carry at this MTU, 23 - 3. The second value starts with a
  // zero byte, which must not be taken for the end of the data.
  std::vector<uint8_t> first(20, 0x11), second{0x00, 0x22, 0x33};
  EXPECT_EQ(writer->WriteValueWithOptionAsync(first, GattWriteOption::WriteWithoutResponse),
            GattCommunicationStatus::Success);
  EXPECT_EQ(writer->WriteValueWithOptionAsync(second, GattWriteOption::WriteWithResponse),
            GattCommunicationStatus::Success);
  // A notification that answers no write. Coming after both echoes, it must be the third entry,
  // which checks the order across the two sources.
  ASSERT_TRUE(mock_->Notify(Gadget, {0x7f}));
  ASSERT_TRUE(echoes->WaitForCount(3));
  EXPECT_EQ(echoes->Items(), (std::vector<std::vector<uint8_t>>{first, second, {0x7f}}));
  auto writes = mock_->Writes(Gadget);
  ASSERT_EQ(writes.size(), 2u);
  // In the mock's record a command is a write without response and a request is an acknowledged
  // one.
  EXPECT_EQ(writes[0].Type, "command");
  EXPECT_EQ(writes[1].Type, "request");
  EXPECT_EQ(writes[1].Bytes, second);
  EXPECT_TRUE(HasCall(mock_->Calls(), "AcquireWrite")) << "writes without response by socket";

  try {
    // One byte above the limit of 20. The write has to be refused as a whole and not cut short or
    // split silently.
    writer->WriteValueWithOptionAsync(std::vector<uint8_t>(21, 0),
                                      GattWriteOption::WriteWithoutResponse);
    ADD_FAILURE() << "a write without response over MTU - 3 is refused by BlueZ";
  } catch (const PlatformError& error) {
    EXPECT_EQ(ErrorText(error), "Failed to initiate write (org.bluez.Error.Failed)");
  }
  mock_->SetGadget(
      Gadget,
      Options{{"write_error", sdbus::Variant(std::string("org.bluez.Error.Failed:Operation failed "
                                                         "with ATT error: 0x0e"))}});
  try {
    writer->WriteValueWithOptionAsync(second, GattWriteOption::WriteWithResponse);
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(ErrorText(error), "Operation failed with ATT error: 0x0e (org.bluez.Error.Failed)");
  }

  // The link goes while the write socket is held: the next write fails, and so do writes
  // while the link is down.
  ASSERT_EQ(writer->WriteValueWithOptionAsync(first, GattWriteOption::WriteWithoutResponse),
            GattCommunicationStatus::Success);
  mock_->DropLink(Gadget);
  // The first round meets the write socket still held from before the drop, the second begins with
  // the link known to be down. Both have to end in an error.
  for (int i = 0; i < 2; ++i) {
    try {
      // A socket can accept some data before its closing is noticed, so a single write after the
      // drop might still succeed. Within 100 writes the error must have come up.
      for (int n = 0; n < 100; ++n) {
        writer->WriteValueWithOptionAsync(first, GattWriteOption::WriteWithoutResponse);
      }
      ADD_FAILURE() << "writes to a lost link succeed";
    } catch (const PlatformError& error) {
      EXPECT_FALSE(ErrorText(error).empty());
    }
  }
}

// Over several ATT bearers (a gadget offering Enhanced ATT) writes without response overtake
// each other; acknowledged writes, each awaited, keep the order.
TEST_F(BluezBackend, WritesWithoutResponseBecomeRequestsWhenTheGadgetOffersEnhancedAtt) {
  // eatt is JSON text pasted into the scenario. Only the value true turns the requested write
  // without response into an acknowledged one.
  struct Case {
    const char* eatt;
    const char* expectedType;
  };
  const Case cases[] = {{"null", "command"}, {"false", "command"}, {"true", "request"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("eatt ") + c.eatt);
    Start(Scenario(PairedGadget(Gadget, std::string(R"(, "eatt": )") + c.eatt)));
    auto [device, session] = Open(Gadget);
    ASSERT_TRUE(device && session);
    auto writer = Characteristic(*device, UartCharacteristicUuid);
    ASSERT_NE(writer, nullptr);
    std::vector<uint8_t> bytes{1, 2, 3};
    // Two writes, so that the choice of type is seen to hold for a later write and not just for
    // the first.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(writer->WriteValueWithOptionAsync(bytes, GattWriteOption::WriteWithoutResponse),
                GattCommunicationStatus::Success);
    }
    auto writes = mock_->Writes(Gadget);
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes) EXPECT_EQ(write.Type, c.expectedType);
    TearDown();
  }
}

// A refused subscription is answered with a status and not an exception. The rows with
// org.bluez.Error.Failed share one error name, so the message has to decide: Not connected means
// Unreachable, and other text is a ProtocolError.
TEST_F(BluezBackend, RefusedSubscriptionsMapToGattStatuses) {
  struct Case {
    const char* options;
    GattCommunicationStatus status;
  } cases[] = {
      {R"("flags": ["write", "write-without-response"])", GattCommunicationStatus::ProtocolError},
      {R"("notify_error": "org.bluez.Error.NotPermitted:Notify acquired")",
       GattCommunicationStatus::AccessDenied},
      {R"("notify_error": "org.bluez.Error.NotAuthorized")", GattCommunicationStatus::AccessDenied},
      {R"("notify_error": "org.bluez.Error.NotConnected")", GattCommunicationStatus::Unreachable},
      {R"("notify_error": "org.bluez.Error.Failed:Not connected")",
       GattCommunicationStatus::Unreachable},
      {R"("notify_error": "org.bluez.Error.Failed:Operation failed")",
       GattCommunicationStatus::ProtocolError},
  };
  std::string gadgets;
  int index = 0;
  for (const auto& c : cases) {
    char address[18];
    // Case number n gets the address ending in n, starting at 01. The second loop reaches the same
    // gadget by adding the same count to 0xC0FFEE000000, so both loops must walk the table in the
    // same order.
    std::snprintf(address, sizeof address, "C0:FF:EE:00:00:%02X", ++index);
    if (!gadgets.empty()) gadgets += ',';
    gadgets += PairedGadget(address, std::string(", ") + c.options);
  }
  Start(Scenario(gadgets));
  ASSERT_NE(platform_->GetDefaultAdapterAsync(), nullptr);
  index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto device = platform_->FromBluetoothAddressAsync(0xC0FFEE000000 + ++index);
    ASSERT_NE(device, nullptr);
    auto characteristic = Characteristic(*device, UartCharacteristicUuid);
    ASSERT_NE(characteristic, nullptr);
    EXPECT_EQ(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                  GattClientCharacteristicConfigurationDescriptorValue::Notify),
              c.status);
  }
}

// The link ends in four ways here: it drops, the device object is removed, or bluetoothd dies,
// after which a restarted bluetoothd is used again. In the first three the device must report
// Disconnected by itself, without being asked.
TEST_F(BluezBackend, LinkLossRemovalAndVanishingBluezReportDisconnected) {
  Start(Scenario(PairedGadget(Gadget) + "," + PairedGadget("C0:FF:EE:00:00:02")));
  auto device = Device(Gadget);
  ASSERT_NE(device, nullptr);
  StatusLog statuses(*device);
  auto last = [&](BluetoothConnectionStatus status) { return statuses.Last(status); };
  // The returned session is not kept. Letting the object go does not end the link; that takes
  // Close, so the status is expected to be Connected afterwards.
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId()), nullptr);
  EXPECT_TRUE(last(BluetoothConnectionStatus::Connected));

  mock_->DropLink(Gadget);
  EXPECT_TRUE(last(BluetoothConnectionStatus::Disconnected)) << "forced link loss";
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);

  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId()), nullptr);
  EXPECT_TRUE(last(BluetoothConnectionStatus::Connected)) << "reconnected";
  mock_->RemoveGadgetDevice(Gadget);
  EXPECT_TRUE(last(BluetoothConnectionStatus::Disconnected)) << "device removed";

  auto other = platform_->FromBluetoothAddressAsync(0xC0FFEE000002);
  ASSERT_NE(other, nullptr);
  StatusLog otherStatuses(*other);
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(other->BluetoothDeviceId()), nullptr);
  // Makes sure that a first status was recorded before the daemon is killed, so that the
  // Disconnected below is the answer to the kill.
  ASSERT_TRUE(otherStatuses.WaitForCount(1));
  // Killed and not stopped in an orderly way, so BlueZ has no chance to announce the
  // disconnection; the platform must conclude it from the service leaving the bus.
  mock_->StopBluez(/*kill=*/true);
  EXPECT_TRUE(otherStatuses.Last(BluetoothConnectionStatus::Disconnected)) << "bluetoothd died";
  EXPECT_EQ(platform_->GetDefaultAdapterAsync(), nullptr);

  // bluetoothd is back: the next attempt sets agent, discovery and notifications up again.
  mock_->StartBluez();
  auto again = Device("C0:FF:EE:00:00:02");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(HasCall(mock_->Calls(), "RegisterAgent"));
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(again->BluetoothDeviceId()), nullptr);
  // The subscription is made on objects fetched after the restart. A value that arrives through it
  // proves that the path works again and that not only the calls succeed.
  auto characteristic = Characteristic(*again, UartCharacteristicUuid);
  ASSERT_NE(characteristic, nullptr);
  auto values = std::make_shared<Recorder<std::vector<uint8_t>>>();
  auto registration694 =
      characteristic->AddValueChanged([values](std::span<const uint8_t> value, bool) {
        values->Add({value.begin(), value.end()});
      });
  EXPECT_EQ(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);
  EXPECT_TRUE(mock_->Notify("C0:FF:EE:00:00:02", {1, 2, 3}));
  EXPECT_TRUE(values->WaitForCount(1));
  auto watcher = platform_->CreateAdvertisementWatcher();
  watcher->Start();
  watcher->Stop();
  EXPECT_TRUE(HasCall(mock_->Calls(), "StartDiscovery"));
}

// A characteristic object that is dropped takes its handlers with it, though the link and
// another object of the same characteristic stay.
TEST_F(BluezBackend, NoHandlerOfADroppedCharacteristicStarts) {
  Start(Scenario(PairedGadget(Gadget)));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  auto dropped = Characteristic(*device, UartCharacteristicUuid);
  auto kept = Characteristic(*device, UartCharacteristicUuid);
  ASSERT_TRUE(dropped && kept);
  auto droppedValues = std::make_shared<Recorder<int>>();
  auto keptValues = std::make_shared<Recorder<int>>();
  auto droppedRegistration = dropped->AddValueChanged(
      [droppedValues](std::span<const uint8_t>, bool) { droppedValues->Add(1); });
  auto keptRegistration =
      kept->AddValueChanged([keptValues](std::span<const uint8_t>, bool) { keptValues->Add(1); });
  // Only the kept object subscribes, yet the handlers of both could be reached by a notification,
  // since they belong to the same remote characteristic.
  ASSERT_EQ(kept->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);
  // The registration of the dropped object stays in scope, so it is the end of the characteristic
  // that must silence the handler. Destroying that registration later, with its characteristic
  // gone, has to be harmless.
  dropped.reset();

  mock_->Notify(Gadget, {9});
  // The kept object's value serves as the sign that the notification was handed out; only then
  // does the empty list of the other mean anything.
  ASSERT_TRUE(keptValues->WaitForCount(1));
  EXPECT_TRUE(droppedValues->Items().empty());
}

// Whether the mock has handed out its notification socket, for the default gadget only. A change
// may show with delay, so tests poll this after a hand-back.
bool NotifyAcquired(MockBluez& mock) {
  return mock.GadgetState(Gadget)["notify_acquired"].get<bool>();
}

// Counts the StartNotify sessions at the default gadget, including those of other clients. A
// socket from AcquireNotify is not counted here.
int32_t NotifySessions(MockBluez& mock) {
  return mock.GadgetState(Gadget)["notify_sessions"].get<int32_t>();
}

// Notifications come through the socket of AcquireNotify, one datagram each (an empty one
// too), and through StartNotify's signals when BlueZ will not hand the socket out.
TEST_F(BluezBackend, NotificationsComeThroughTheAcquiredSocketElseThroughStartNotify) {
  // socket tells which way the backend must end up with. Whatever the reason for a refused
  // AcquireNotify, the fallback is the same, and the subscription still reports Success.
  struct Case {
    const char* name;
    const char* options;
    bool otherClientNotifying;
    bool socket;
  } cases[] = {
      {"socket", "", false, true},
      {"refused", R"(, "acquire_notify": "error:org.bluez.Error.NotSupported")", false, false},
      {"held elsewhere",
       R"(, "acquire_notify": "error:org.bluez.Error.NotPermitted:Notify already acquired")", false,
       false},
      {"older BlueZ", R"(, "acquire_notify": "error:org.freedesktop.DBus.Error.UnknownMethod")",
       false, false},
      {"another client's StartNotify", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Scenario(PairedGadget(Gadget, c.options)));
    auto [device, session] = Open(Gadget);
    ASSERT_TRUE(device && session);
    // Started before the bridge subscribes, because the case is about finding a session that
    // already exists.
    if (c.otherClientNotifying) mock_->StartOtherClientNotify(Gadget);
    auto notifier = Characteristic(*device, UartCharacteristicUuid);
    ASSERT_NE(notifier, nullptr);
    auto values = std::make_shared<Recorder<std::vector<uint8_t>>>();
    auto registration = notifier->AddValueChanged([values](std::span<const uint8_t> value, bool) {
      values->Add(std::vector<uint8_t>(value.begin(), value.end()));
    });
    EXPECT_EQ(notifier->WriteClientCharacteristicConfigurationDescriptorAsync(
                  GattClientCharacteristicConfigurationDescriptorValue::Notify),
              GattCommunicationStatus::Success);
    EXPECT_EQ(NotifyAcquired(*mock_), c.socket);
    EXPECT_EQ(HasCall(mock_->Calls(), "StartNotify"), !c.socket);
    // Another client's session is shared, not doubled (BlueZ signals once per session).
    EXPECT_EQ(NotifySessions(*mock_), c.socket ? 0 : 1);
    // The empty value in the middle matters: on a socket it must arrive as a datagram of length
    // zero and not be mistaken for the closing of the socket.
    std::vector<std::vector<uint8_t>> sent{{1, 2}, {}, {3}};
    for (const auto& value : sent) ASSERT_TRUE(mock_->Notify(Gadget, value));
    ASSERT_TRUE(values->WaitForCount(sent.size()));
    if (c.otherClientNotifying) {
      // That client goes: a session of the bridge's own takes over.
      mock_->StopOtherClientNotify(Gadget);
      // The other client's session is gone, so a count of 1 can now only be the bridge's own.
      // Waiting for it matters, as a value sent before the takeover would reach nobody.
      EXPECT_TRUE(WaitUntil([&] { return NotifySessions(*mock_) == 1; }));
      sent.push_back({4});
      ASSERT_TRUE(mock_->Notify(Gadget, sent.back()));
      ASSERT_TRUE(values->WaitForCount(sent.size()));
    }
    std::this_thread::sleep_for(100ms);  // time for a doubled notification to show
    // Comparing the whole list catches a lost, a doubled and a misplaced value alike.
    EXPECT_EQ(values->Items(), sent);
    TearDown();
  }
}

// The socket goes back to BlueZ when notifications are switched off, when the characteristic
// is let go, and by itself when the link drops (after what came before the drop is delivered);
// a session of this connection's own StartNotify from before is ended to take the socket.
TEST_F(BluezBackend, AcquiredSocketIsHandedBackOnUnsubscribeReleaseAndLinkLoss) {
  // Walks through the ways a socket is given back, in one run on one gadget, so that each step
  // also shows that the step before left nothing behind.
  Start(Scenario(PairedGadget(Gadget)));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  StatusLog statuses(*device);
  auto notifier = Characteristic(*device, UartCharacteristicUuid);
  auto values = std::make_shared<Recorder<std::vector<uint8_t>>>();
  // The handler of the value 7 holds the reader until the test opens the gate.
  auto gate = std::make_shared<std::promise<void>>();
  // The handler runs on the thread that reads the socket, so blocking it keeps later values
  // waiting there. The wait is limited to 10 s, so a test that fails early does not hang on a
  // closed gate.
  auto registration = notifier->AddValueChanged(
      [values, gateOpen = gate->get_future().share()](std::span<const uint8_t> value, bool) {
        values->Add(std::vector<uint8_t>(value.begin(), value.end()));
        if (value.size() == 1 && value[0] == 7) gateOpen.wait_for(10s);
      });
  // The mock learns of the hand-back from its end of the socket, a moment after the bridge let go,
  // so this polls.
  auto released = [&] { return WaitUntil([&] { return !NotifyAcquired(*mock_); }); };

  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  ASSERT_TRUE(NotifyAcquired(*mock_));
  EXPECT_EQ(Subscribe(*notifier, false), GattCommunicationStatus::Success);
  EXPECT_TRUE(released()) << "unsubscribed";
  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  ASSERT_TRUE(NotifyAcquired(*mock_));

  // The link drops while a value waits in the socket behind one being handled: the waiting
  // value is still delivered, and the end of the socket is no empty notification.
  ASSERT_TRUE(mock_->Notify(Gadget, {7}));
  // Once the 7 is recorded, its handler is about to wait at the gate, and the 8 sent next stays
  // unread in the socket when the link drops.
  ASSERT_TRUE(values->WaitForCount(1));
  ASSERT_TRUE(mock_->Notify(Gadget, {8}));
  mock_->DropLink(Gadget);
  // Checked with the gate still closed: the socket counts as given back although its reader has
  // not finished with what it holds.
  EXPECT_TRUE(released()) << "link lost";
  gate->set_value();
  EXPECT_TRUE(values->WaitForCount(2)) << "the value sent before the link dropped";
  EXPECT_TRUE(statuses.Last(BluetoothConnectionStatus::Disconnected));

  // Reconnected: the same characteristic subscribes again with a new socket.
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId()), nullptr);
  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  EXPECT_TRUE(NotifyAcquired(*mock_));
  ASSERT_TRUE(mock_->Notify(Gadget, {9}));
  EXPECT_TRUE(values->WaitForCount(3));
  // Only the characteristic goes; its registration lives on. That alone must give the socket back,
  // without an unsubscribe.
  notifier.reset();
  EXPECT_TRUE(released()) << "characteristic let go";
  // The exact list also shows that neither the drop nor the release was delivered as an empty
  // value.
  EXPECT_EQ(values->Items(), (std::vector<std::vector<uint8_t>>{{7}, {8}, {9}}));

  // BlueZ refuses the socket once: StartNotify. The next subscription takes the socket and
  // ends that session, so no notification comes twice.
  mock_->SetGadget(Gadget,
                   Options{{"acquire_notify",
                            sdbus::Variant(std::string("error:org.bluez.Error.NotSupported"))}});
  // This object is still alive when the second one subscribes, so the session it started is really
  // there to be ended.
  auto first = Characteristic(*device, UartCharacteristicUuid);
  ASSERT_EQ(Subscribe(*first, true), GattCommunicationStatus::Success);
  EXPECT_EQ(NotifySessions(*mock_), 1);
  mock_->SetGadget(Gadget, Options{{"acquire_notify", sdbus::Variant(std::string())}});
  auto second = Characteristic(*device, UartCharacteristicUuid);
  auto secondValues = std::make_shared<Recorder<std::vector<uint8_t>>>();
  auto secondRegistration =
      second->AddValueChanged([secondValues](std::span<const uint8_t> v, bool) {
        secondValues->Add(std::vector<uint8_t>(v.begin(), v.end()));
      });
  ASSERT_EQ(Subscribe(*second, true), GattCommunicationStatus::Success);
  EXPECT_TRUE(NotifyAcquired(*mock_));
  // If the old session had remained beside the socket, 10 and 11 could each come twice; the list
  // at the end would show it.
  EXPECT_EQ(NotifySessions(*mock_), 0);
  ASSERT_TRUE(mock_->Notify(Gadget, {10}));
  ASSERT_TRUE(mock_->Notify(Gadget, {11}));
  ASSERT_TRUE(secondValues->WaitForCount(2));
  EXPECT_EQ(secondValues->Items(), (std::vector<std::vector<uint8_t>>{{10}, {11}}));
}

// BlueZ ends the notification socket while the link stays up (the gadget's database changed):
// nothing more would arrive through it, so the link is ended and the link code builds it again.
// The socket handed back by the bridge itself ends nothing.
TEST_F(BluezBackend, NotifySocketThatBlueZEndsWhileTheLinkStaysUpEndsTheLink) {
  Start(Scenario(PairedGadget(Gadget)));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  StatusLog statuses(*device);
  auto notifier = Characteristic(*device, UartCharacteristicUuid);
  auto registration = notifier->AddValueChanged([](std::span<const uint8_t>, bool) {});

  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  ASSERT_EQ(Subscribe(*notifier, false), GattCommunicationStatus::Success);
  ASSERT_TRUE(WaitUntil([&] { return !NotifyAcquired(*mock_); }));
  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  ASSERT_TRUE(NotifyAcquired(*mock_));
  // The earlier unsubscribe closed a socket on a link that stayed up, just as BlueZ would, so the
  // backend has to tell its own closing from a foreign one.
  EXPECT_FALSE(HasCall(mock_->Calls(), "Disconnect")) << "the bridge's own hand-back";

  // The mock closes its end with the gadget still connected. The bridge must then send Disconnect
  // itself, so that its users learn through the status that the subscription is lost.
  mock_->HangUpNotify(Gadget);
  EXPECT_TRUE(WaitUntil([&] { return HasCall(mock_->Calls(), "Disconnect"); }));
  EXPECT_TRUE(statuses.Last(BluetoothConnectionStatus::Disconnected));
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);

  // A lost link closes the socket too; the link made again at once is not ended by it.
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId()), nullptr);
  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  ASSERT_TRUE(NotifyAcquired(*mock_));
  // Without this the Disconnect from the first half would still be in the log and the check below
  // would find it.
  mock_->ForgetCalls();
  mock_->DropLink(Gadget);
  ASSERT_TRUE(statuses.Last(BluetoothConnectionStatus::Disconnected));
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(device->BluetoothDeviceId()), nullptr);
  // A decision taken late about the old socket would hit the new link, so the test outlasts that
  // delay before it looks.
  std::this_thread::sleep_for(3s);  // past the time a link must stay up to be ended
  EXPECT_FALSE(HasCall(mock_->Calls(), "Disconnect"));
  EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Connected);
}

// Another program's StartNotify session was shared and has ended; BlueZ refuses the session of
// the bridge's own that takes over: the link is ended, to be built again with a subscription.
TEST_F(BluezBackend, TakeoverOfAnEndedSharedSessionThatBlueZRefusesEndsTheLink) {
  Start(Scenario(PairedGadget(Gadget)));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  StatusLog statuses(*device);
  mock_->StartOtherClientNotify(Gadget);
  auto notifier = Characteristic(*device, UartCharacteristicUuid);
  auto registration = notifier->AddValueChanged([](std::span<const uint8_t>, bool) {});
  ASSERT_EQ(Subscribe(*notifier, true), GattCommunicationStatus::Success);
  ASSERT_EQ(NotifySessions(*mock_), 1) << "the other program's session is shared";

  // Set only after the shared subscription has succeeded, so the error can strike nothing but the
  // takeover that follows.
  mock_->SetGadget(
      Gadget,
      Options{{"notify_error", sdbus::Variant(std::string("org.bluez.Error.Failed:ATT error"))}});
  // The bridge now has neither the other program's session nor one of its own. A link left up in
  // that state would look healthy and deliver nothing, hence the expected Disconnect.
  mock_->StopOtherClientNotify(Gadget);
  EXPECT_TRUE(WaitUntil([&] { return HasCall(mock_->Calls(), "Disconnect"); }));
  EXPECT_TRUE(statuses.Last(BluetoothConnectionStatus::Disconnected));
}

// The data path: 1 MiB written in MTU - 3 chunks and echoed back by notifications, byte-exact,
// through AcquireNotify's socket and through StartNotify's signals. Also prints what one write
// and one notification cost through D-Bus and the mock; there is no speed assertion (shared
// machines are noisy).
TEST_F(BluezBackend, RelaysAMegabyteByteExactThroughWritesAndEchoes) {
  for (const char* options :
       {R"(, "mtu": 247)",
        R"(, "mtu": 247, "acquire_notify": "error:org.bluez.Error.NotSupported")"}) {
    SCOPED_TRACE(options);
    // The body is a function of its own, so a failed ASSERT leaves only that function; TearDown
    // and the second way still run.
    RelayAMegabyte(options);
    TearDown();
  }
}

void BluezBackend::RelayAMegabyte(const std::string& options) {
  Start(Scenario(PairedGadget(Gadget, options)));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  auto writer = Characteristic(*device, UartCharacteristicUuid);
  auto notifier = Characteristic(*device, UartCharacteristicUuid);
  // The handler owns a share of this, so a notification that arrives late does not touch a
  // finished stack frame.
  struct Received {
    std::mutex mutex;
    std::condition_variable grown;
    std::vector<uint8_t> bytes;
  };
  auto received = std::make_shared<Received>();
  auto registration783 =
      notifier->AddValueChanged([received](std::span<const uint8_t> value, bool) {
        std::lock_guard lock(received->mutex);
        received->bytes.insert(received->bytes.end(), value.begin(), value.end());
        received->grown.notify_all();
      });
  ASSERT_EQ(notifier->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);

  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) {
    // The first term alone would repeat every 256 bytes. Adding i / 251 shifts the pattern, so
    // chunks that are swapped or lost show up in the comparison. For example, byte 1 is 131, and
    // byte 251 is 32881 + 1 = 32882, which leaves 114.
    data[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  }
  // With an MTU of 247 a chunk is 244 bytes. Rounding up gives 4298 chunks for 1,048,576 bytes:
  // 4297 full ones and a last one of 108 bytes.
  const size_t chunk = session->MaxPduSize() - 3u;
  const size_t chunks = (data.size() + chunk - 1) / chunk;
  auto writeAll = [&] {
    for (size_t offset = 0; offset < data.size(); offset += chunk) {
      size_t count = std::min(chunk, data.size() - offset);
      writer->WriteValueWithOptionAsync(std::span(data).subspan(offset, count),
                                        GattWriteOption::WriteWithoutResponse);
    }
  };
  // True when exactly data came back, in order.
  auto receivedAll = [&] {
    // The wait ends at the expected size or after 120 s; its result is not needed, because the
    // comparison fails on too few bytes. The buffer is emptied for the next measurement, so each
    // phase must be collected before another starts.
    std::unique_lock lock(received->mutex);
    received->grown.wait_for(lock, 120s, [&] { return received->bytes.size() >= data.size(); });
    bool exact = received->bytes == data;
    received->bytes.clear();
    return exact;
  };
  using Seconds = std::chrono::duration<double>;
  // A label for the printed lines only, derived from the options: a scenario that mentions
  // acquire_notify is the one that refuses the socket.
  const char* way =
      options.find("acquire_notify") == std::string::npos ? "AcquireNotify" : "StartNotify";
  auto report = [&](const char* what, Seconds elapsed) {
    std::printf("[ bench    ] %-13s %-34s %5.2f s, %4.0f us per chunk, %5.0f kB/s\n", way, what,
                elapsed.count(), elapsed.count() * 1e6 / static_cast<double>(chunks),
                static_cast<double>(data.size()) / 1000.0 / elapsed.count());
  };

  // Without echo the first measurement covers the writes alone and leaves the receive buffer empty
  // for the notifications measured after it.
  mock_->SetGadget(Gadget, Options{{"echo", sdbus::Variant(false)}});
  auto started = std::chrono::steady_clock::now();
  writeAll();
  // Writes without response return before the gadget has taken them, so the clock may stop only
  // when the mock has counted all chunks. Its counter starts from zero with the fresh mock.
  ASSERT_TRUE(WaitUntil(
      [&] { return mock_->GadgetState(Gadget)["writes"].get<int32_t>() == int32_t(chunks); },
      120s));
  report("writes only (taken by the gadget):", std::chrono::steady_clock::now() - started);

  started = std::chrono::steady_clock::now();
  mock_->NotifyBurst(Gadget, data, static_cast<uint16_t>(chunk));
  EXPECT_TRUE(receivedAll()) << "byte-exact";
  report("notifications only:", std::chrono::steady_clock::now() - started);

  mock_->SetGadget(Gadget, Options{{"echo", sdbus::Variant(true)}});
  started = std::chrono::steady_clock::now();
  writeAll();
  EXPECT_TRUE(receivedAll()) << "byte-exact";
  report("relay (write + echo):", std::chrono::steady_clock::now() - started);
  // Byte-exact data and no dropped notification at the mock belong together: the backend has to
  // read fast enough for the echoes of its own writes.
  EXPECT_EQ(mock_->GadgetState(Gadget)["notify_dropped"].get<int32_t>(), 0);
}

// The bridge's stop: a Pair() that BlueZ keeps pending is cancelled with CancelPairing and
// ends at once; Close then ends the link the pairing opened, and calls that would wait on the
// gadget end at once from then on.
TEST_F(BluezBackend, StopCancelsAPendingPairAndLaterWaitsEndAtOnce) {
  Start(Scenario(R"({"address": "C0:FF:EE:00:00:01", "known": true, "advertising": false,
                     "pair_hold": true},)" +
                 PairedGadget("C0:FF:EE:00:00:02")));
  auto device = Device(Gadget);
  ASSERT_NE(device, nullptr);
  // The exception is turned into its code on the thread itself, so the future yields a number to
  // compare with ErrorCodes::Cancelled.
  auto pairing = std::async(std::launch::async, [custom = device->CustomPairing()] {
    return ErrorCodeOf([&] {
      custom->PairAsync(OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication);
    });
  });
  // The pairing must have reached the mock before it is cancelled. Otherwise the cancel could come
  // before the call, and no CancelPairing would be needed.
  ASSERT_TRUE(WaitUntil([&] { return mock_->GadgetState(Gadget)["pairing"].get<bool>(); }));
  EXPECT_NE(pairing.wait_for(300ms), std::future_status::ready) << "the mock holds the pairing";

  // Works in both directions of time: it ends the calls in progress, and later calls that would
  // wait for a gadget fail with Cancelled too.
  platform_->CancelPendingCalls();
  ASSERT_EQ(pairing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pairing.get(), ErrorCodes::Cancelled);
  EXPECT_TRUE(HasCall(mock_->Calls(), "CancelPairing", "dev_C0_FF_EE_00_00_01"));
  EXPECT_FALSE(mock_->GadgetState(Gadget)["paired"].get<bool>());

  // During the stop Disconnect is sent without waiting for BlueZ's answer.
  device->Close();
  EXPECT_TRUE(
      WaitUntil([&] { return HasCall(mock_->Calls(), "Disconnect", "dev_C0_FF_EE_00_00_01"); }));
  EXPECT_TRUE(WaitUntil([&] { return !mock_->GadgetState(Gadget)["connected"].get<bool>(); }));

  // Looking up a device does not wait for a gadget, so it still works after the cancel; connecting
  // and pairing do not.
  auto other = platform_->FromBluetoothAddressAsync(0xC0FFEE000002);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(
      ErrorCodeOf([&] { platform_->GattSessionFromDeviceIdAsync(other->BluetoothDeviceId()); }),
      ErrorCodes::Cancelled);
  EXPECT_EQ(ErrorCodeOf([&] {
              other->CustomPairing()->PairAsync(
                  OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication);
            }),
            ErrorCodes::Cancelled);
  // The refused session must not have reached BlueZ at all: a Connect sent during the stop could
  // leave a link that nobody ends.
  EXPECT_FALSE(HasCall(mock_->Calls(), "Connect", "dev_C0_FF_EE_00_00_02"));
}

// A Connect() that BlueZ never answers, and one whose services are never resolved: the stop
// abandons the wait at once and Disconnect ends BlueZ's attempt or the link it made.
TEST_F(BluezBackend, StopAbandonsAConnectThatDoesNotCompleteAndEndsItsLink) {
  for (const char* options : {R"(, "connect_hold": true)", R"(, "resolve": false)"}) {
    SCOPED_TRACE(options);
    Start(Scenario(PairedGadget(Gadget, options)));
    auto device = Device(Gadget);
    ASSERT_NE(device, nullptr);
    // The id is read on the test's thread and copied into the lambda; the rest is captured by
    // reference, so the future has to finish within this round of the loop.
    auto session = std::async(std::launch::async, [&, id = device->BluetoothDeviceId()] {
      return ErrorCodeOf([&] { platform_->GattSessionFromDeviceIdAsync(id); });
    });
    // Ensures that the attempt is under way at BlueZ. In the first scenario Connect then never
    // returns; in the second it returns and the wait is for the services.
    ASSERT_TRUE(WaitUntil([&] { return HasCall(mock_->Calls(), "Connect"); }));
    EXPECT_NE(session.wait_for(300ms), std::future_status::ready);

    platform_->CancelPendingCalls();
    ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(session.get(), ErrorCodes::Cancelled);
    // Abandoning the wait on the bridge's side does not stop BlueZ's own attempt, so a Disconnect
    // must follow, and the mock must end up unconnected in both scenarios.
    EXPECT_TRUE(WaitUntil([&] { return HasCall(mock_->Calls(), "Disconnect"); }));
    EXPECT_TRUE(WaitUntil([&] { return !mock_->GadgetState(Gadget)["connected"].get<bool>(); }));
    TearDown();
  }
}

// After the stop's cancel the release still runs: unsubscribing, closing the session (which
// disconnects the gadget) and, when the platform goes, unregistering the agent.
TEST_F(BluezBackend, ReleaseAfterTheStopDisconnectsAndUnregistersTheAgent) {
  Start(Scenario(PairedGadget(Gadget)));
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  auto characteristic = Characteristic(*device, UartCharacteristicUuid);
  ASSERT_NE(characteristic, nullptr);
  ASSERT_EQ(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);

  platform_->CancelPendingCalls();
  // Unsubscribing must be exempt from the cancel; if it failed with Cancelled like the waiting
  // calls, the stop could not give notifications back in order.
  EXPECT_EQ(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::None),
            GattCommunicationStatus::Success);
  session->Close();
  device->Close();
  EXPECT_TRUE(WaitUntil([&] { return !mock_->GadgetState(Gadget)["connected"].get<bool>(); }));
  EXPECT_EQ(mock_->GadgetState(Gadget)["notify_sessions"].get<int32_t>(), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return !mock_->GadgetState(Gadget)["notify_acquired"].get<bool>(); }));
  // Closing the session and the device leaves the agent registered. It belongs to the platform and
  // goes with it, as the check after the reset shows.
  EXPECT_FALSE(HasCall(mock_->Calls(), "UnregisterAgent"));
  platform_.reset();
  EXPECT_TRUE(HasCall(mock_->Calls(), "UnregisterAgent", "'/org/quorvane/agent'"));
}

// Another program's agent holds the default role (a desktop's): the bridge leaves it there, and
// its own Pair() still asks its own agent, never the default one.
TEST_F(BluezBackend, AgentLeavesTheDefaultRoleAloneAndStillAnswersItsOwnPairing) {
  Start(Scenario(R"({"address": "C0:FF:EE:00:00:01", "known": true, "advertising": false,
                     "pairing": "passkey", "passkey": 123456})"));
  // The returned string identifies the other agent; below it is searched for in the arguments of
  // the agent calls and compared with the default agent.
  const std::string other = mock_->StartOtherAgent();
  auto device = Device(Gadget);
  ASSERT_NE(device, nullptr);
  auto pairing = device->CustomPairing();
  auto asked = std::make_shared<Recorder<uint32_t>>();
  auto registration = pairing->AddPairingRequested([asked](DevicePairingRequestedEventArgs& args) {
    asked->Add(args.PairingKind());
    args.Accept("123456");
  });
  EXPECT_EQ(
      pairing->PairAsync(OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication),
      DevicePairingResultStatus::Paired);
  EXPECT_EQ(asked->Items(), std::vector<uint32_t>{DevicePairingKinds::ProvidePin});

  auto calls = mock_->Calls();
  EXPECT_TRUE(HasCall(calls, "RegisterAgent", "'/org/quorvane/agent'"));
  // Asking for the default role would take pairing prompts away from the other program, so that
  // call must not appear at all.
  EXPECT_FALSE(HasCall(calls, "RequestDefaultAgent"));
  EXPECT_TRUE(HasCall(calls, "AgentRequest", "'RequestPasskey'"));
  // BlueZ asks the agent of the program that called Pair(), so the request for the passkey must
  // have gone to the bridge's agent and nowhere else.
  EXPECT_FALSE(HasCall(calls, "AgentRequest", other)) << "the default agent was asked";
  EXPECT_FALSE(HasCall(calls, "OtherAgent"));
  EXPECT_EQ(mock_->DefaultAgent().first, other);

  platform_.reset();
  EXPECT_TRUE(HasCall(mock_->Calls(), "UnregisterAgent"));
  EXPECT_EQ(mock_->DefaultAgent().first, other) << "still the default after the bridge left";
}

// A gadget that asks to pair by itself, on a link the bridge opened without Pair(): BlueZ gives
// that request to the default agent (another program's, which refuses), and the gadget refuses
// the subscription. That is said in one error, and the next attempt pairs through Pair().
TEST_F(BluezBackend, GadgetsOwnPairingRequestThatGoesElsewhereMakesTheNextAttemptPairHere) {
  // BlueZ lists the gadget as paired while there is no bond, and the gadget asks for security
  // itself once connected. An attempt that trusts the paired flag skips Pair() and so runs into
  // the other program's agent.
  Start(Scenario(
      PairedGadget(Gadget, R"(, "bonded": false, "security": "request", "pairing": "confirm")")));
  mock_->StartOtherAgent();
  auto [device, session] = Open(Gadget);
  ASSERT_TRUE(device && session);
  ASSERT_TRUE(device->IsPaired()) << "BlueZ holds it as paired";
  EXPECT_TRUE(HasCall(mock_->Calls(), "OtherAgent", "'RequestConfirmation'"));
  auto characteristic = Characteristic(*device, UartCharacteristicUuid);
  ASSERT_NE(characteristic, nullptr);
  // This refusal is thrown and not returned as a status, because its text has to explain a cause
  // that no GattCommunicationStatus can express.
  try {
    characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue::Notify);
    ADD_FAILURE() << "the gadget refused the subscription";
  } catch (const PlatformError& error) {
    EXPECT_EQ(ErrorText(error),
              "The gadget asked to pair, but BlueZ gave that request to another program's pairing "
              "agent, not the bridge's; the next attempt pairs from here "
              "(org.bluez.Error.NotPermitted)");
  }
  // BlueZ still holds the gadget as paired, so the backend must override that answer after the
  // refusal; otherwise each new attempt would skip pairing and fail in the same way.
  EXPECT_FALSE(device->IsPaired()) << "the next attempt must pair";
  session->Close();

  // The next attempt begins with a fresh lookup, so the override has to reach that result too and
  // not just the object that saw the refusal.
  auto again = Device(Gadget);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->IsPaired());
  auto pairing = again->CustomPairing();
  auto registration =
      pairing->AddPairingRequested([](DevicePairingRequestedEventArgs& args) { args.Accept(); });
  EXPECT_EQ(
      pairing->PairAsync(OfferedKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication),
      DevicePairingResultStatus::Paired);
  // After a pairing made through the bridge's own agent the override is lifted, and the
  // subscription that was refused before now succeeds.
  EXPECT_TRUE(again->IsPaired());
  ASSERT_NE(platform_->GattSessionFromDeviceIdAsync(again->BluetoothDeviceId()), nullptr);
  auto subscribed = Characteristic(*again, UartCharacteristicUuid);
  ASSERT_NE(subscribed, nullptr);
  EXPECT_EQ(subscribed->WriteClientCharacteristicConfigurationDescriptorAsync(
                GattClientCharacteristicConfigurationDescriptorValue::Notify),
            GattCommunicationStatus::Success);
}

// The last owners of the platform and its watcher go in the watcher's handler, on the event
// thread, which then lingers and says when it is done while the process exits at once: the line
// appears only when the exit waits for the thread, as its owner's join does, and the process
// ends clean (no leak or race report).
TEST_F(BluezBackend, LetGoOnTheEventThreadTheBusHasThatThreadJoinedBeforeExit) {
  // In this style the child process runs the test binary anew up to the statement instead of just
  // forking, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start(Scenario(R"({"address": "C0:FF:EE:00:00:01", "name": "Quorvane-1"})"));
        if (platform_->GetDefaultAdapterAsync() == nullptr) std::_Exit(2);
        static std::mutex mutex;
        static std::unique_ptr<Platform> platform;
        static std::shared_ptr<BluetoothLEAdvertisementWatcher> watcher;
        static EventRegistration registration;
        static std::promise<void> dropped;
        std::unique_lock lock(mutex);
        platform = std::move(platform_);
        watcher = platform->CreateAdvertisementWatcher();
        registration = watcher->AddReceived([](const AdvertisementReceivedEventArgs&) {
          // Locals take over the last references, so that the objects are destroyed on this
          // thread, the one that delivers the event. A thread cannot join itself, so the join is
          // left to whoever else owns the thread.
          std::unique_ptr<Platform> lastPlatform;
          std::shared_ptr<BluetoothLEAdvertisementWatcher> lastWatcher;
          EventRegistration lastRegistration;
          {
            // The main thread holds this mutex until Start has returned, so an early report waits
            // here and cannot take the watcher away while it is still being started.
            std::lock_guard lock(mutex);
            // Further reports may come after the first has emptied the globals; they find null and
            // leave, which also keeps the promise from being fulfilled twice.
            if (!platform) return;
            // Moving leaves the static variables empty, so their destructors have nothing to
            // release when the process exits.
            lastRegistration = std::move(registration);
            lastWatcher = std::move(watcher);
            lastPlatform = std::move(platform);
          }
          // Released outside the lock, the platform last, since the registration and the watcher
          // came from it.
          lastRegistration.Reset();
          lastWatcher.reset();
          lastPlatform.reset();
          // Lets the main thread go on to exit while this handler is still running, which is the
          // overlap under test.
          dropped.set_value();
          // Long enough for the exit to overtake this thread if nothing waited for it; the line
          // below would then not be printed, and the expected text would not match.
          std::this_thread::sleep_for(500ms);
          std::fprintf(stderr, "event thread ended\n");
        });
        watcher->Start();
        lock.unlock();
        dropped.get_future().wait();
        mock_.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "event thread ended");
}

}  // namespace
}  // namespace quorvane::ble::bluez
