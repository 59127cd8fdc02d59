// The BlueZ backend under the platform contract, against the mock BlueZ on a private bus.
#include "ble/bluez/bluez_platform.h"
#include "ble/bluez/mock_bluez_env.h"
#include "ble/contract/platform_contract.h"
#include "support/wait_until.h"

namespace quorvane::ble::contract {
namespace {

using namespace std::chrono_literals;
using bluez::testing::AddressValue;
using bluez::testing::MockBluez;
using bluez::testing::Options;

// Runs the shared contract suite against the BlueZ platform, with a mock BlueZ playing the gadget.
// The mock's gadget is described with the same ContractGadget constants that the suite checks
// against. Each gadget-side step is forwarded to the mock by Address, while the suite drives the
// platform through Subject. The factory at the end builds a new mock and platform for each test.
constexpr char Address[] = "C0:FF:EE:00:00:01";

// Pin goes in unquoted and so reads as the JSON number 123456; a PIN with a leading zero would not
// be valid JSON.
std::string Scenario() {
  return std::string(R"({"adapters": [{"name": "hci0", "powered": true}], "gadgets": [
    {"address": ")") +
         Address + R"(", "name": ")" + ContractGadget::Name + R"(", "known": true,
     "pairing": "passkey", "passkey": )" +
         ContractGadget::Pin + R"(, "mtu": )" + std::to_string(ContractGadget::Mtu) +
         R"(, "echo": false}]})";
}

class BluezBackend final : public ContractBackend {
 public:
  BluezBackend()
      : mock_(Scenario()), platform_(bluez::CreateBluezPlatform(bluez::testing::TestTimeouts())) {}
  ~BluezBackend() override { platform_.reset(); }  // before the mock's bus goes

  Platform& Subject() override { return *platform_; }
  uint64_t GadgetAddress() override { return AddressValue(Address); }
  void Notify(std::span<const uint8_t> value) override {
    EXPECT_TRUE(mock_.Notify(Address, {value.begin(), value.end()})) << "not subscribed";
  }
  void DropLink() override { mock_.DropLink(Address); }
  void Advertise() override { mock_.Advertise(Address, Options{}); }
  void HoldPairing() override {
    mock_.SetGadget(Address, Options{{"pair_hold", sdbus::Variant(true)}});
  }
  bool WaitForHeldPairing(std::chrono::milliseconds limit) override {
    return quorvane::testing::WaitUntil(
        [&] { return mock_.GadgetState(Address)["pair_held"].get<bool>(); }, limit);
  }
  // Joins the payloads of the recorded writes and drops their boundaries, so the suite compares
  // bytes whatever the chunking.
  std::vector<uint8_t> ReceivedBytes() override {
    std::vector<uint8_t> bytes;
    for (const auto& write : mock_.Writes(Address)) {
      bytes.insert(bytes.end(), write.Bytes.begin(), write.Bytes.end());
    }
    return bytes;
  }

 private:
  // Declared before platform_, so that the mock is built first and is there when the platform is
  // created.
  MockBluez mock_;
  std::unique_ptr<Platform> platform_;
};

std::unique_ptr<ContractBackend> MakeBluezBackend() {
  return std::make_unique<BluezBackend>();
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Bluez, PlatformContract,
                         ::testing::Values(ContractBackendFactory{"BlueZ on the mock",
                                                                  &MakeBluezBackend}));

}  // namespace quorvane::ble::contract
