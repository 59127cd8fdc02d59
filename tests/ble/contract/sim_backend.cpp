// The simulated platform under the platform contract.
#include "ble/contract/platform_contract.h"
#include "ble/sim/sim_platform.h"

namespace quorvane::ble::contract {
namespace {

// Passes each contract call on to a simulated platform of its own, whose only gadget is the one
// Scenario() describes. MakeSimBackend builds a new platform on each call.
class SimBackend final : public ContractBackend {
 public:
  SimBackend() : platform_(Scenario()) {}

  Platform& Subject() override { return platform_; }
  uint64_t GadgetAddress() override { return platform_.AddressOf(ContractGadget::Name); }
  void Notify(std::span<const uint8_t> value) override {
    platform_.SimulateNotification(ContractGadget::Name, value);
  }
  void DropLink() override { platform_.SimulateLinkLoss(ContractGadget::Name); }
  void Advertise() override { platform_.SimulateAdvertisement(ContractGadget::Name); }
  void HoldPairing() override { platform_.HoldPairing(true); }
  // One held pairing is enough to wait for, as the scenario has a single gadget. Call HoldPairing
  // first.
  bool WaitForHeldPairing(std::chrono::milliseconds limit) override {
    return platform_.WaitForHeldPairings(1, limit);
  }
  std::vector<uint8_t> ReceivedBytes() override {
    return platform_.ReceivedBytes(ContractGadget::Name);
  }

 private:
  // Static because it runs while platform_ is still being constructed and must not touch a member.
  // Echo is off so that bytes written by a test do not come back and mix with what Notify sends.
  static sim::SimScenario Scenario() {
    sim::SimGadget gadget = sim::PinGadget(ContractGadget::Name, ContractGadget::Pin);
    gadget.MaxPduSize = ContractGadget::Mtu;
    gadget.Echo = false;
    return sim::SimScenario{.Gadgets = {gadget}};
  }

  sim::SimPlatform platform_;
};

std::unique_ptr<ContractBackend> MakeSimBackend() {
  return std::make_unique<SimBackend>();
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sim, PlatformContract,
                         ::testing::Values(ContractBackendFactory{"sim", &MakeSimBackend}));

}  // namespace quorvane::ble::contract
