#pragma once

// The platform seam's contract as one value-parameterized suite (platform_contract_test.cpp),
// run against every backend through a ContractBackend: a platform with one gadget, and the
// gadget's side of the link for the suite to drive.
//
// Each backend adds one file that defines its ContractBackend and instantiates the suite:
//
//   INSTANTIATE_TEST_SUITE_P(Sim, PlatformContract,
//                            ::testing::Values(ContractBackendFactory{"sim", &MakeSimBackend}));
//
// and one line in tests/CMakeLists.txt adds that file (and platform_contract_test.cpp, where the
// program does not glob it already) to the backend's test program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ble/platform.h"

namespace quorvane::ble::contract {

// The gadget every backend sets up.
struct ContractGadget {
  static constexpr char Name[] = "Quorvane-Contract";
  static constexpr uint16_t Mtu = 185;
  static constexpr char Pin[] = "123456";
};

class ContractBackend {
 public:
  virtual ~ContractBackend() = default;

  // The platform under test. Its one gadget is in range and advertises its Name and the UART
  // service; it is not paired, and pairing asks for Pin to be typed (ProvidePin); once
  // connected its MTU is Mtu; its UART characteristic takes writes with and without response
  // and notifies; it does not echo what it is sent.
  virtual Platform& Subject() = 0;
  virtual uint64_t GadgetAddress() = 0;

  // The gadget's side. Each returns once the gadget has done it (deliveries may still be on
  // their way). None of them is called from a handler.
  // Sends one notification to the bridge, which has subscribed.
  virtual void Notify(std::span<const uint8_t> value) = 0;
  // The link drops, as when the gadget goes out of range.
  virtual void DropLink() = 0;
  // One more advertisement, heard by the scans that run now.
  virtual void Advertise() = 0;
  // From now on, a pairing stays pending after its ceremony, as with a gadget that is slow to
  // finish, until it is cancelled or its device closed.
  virtual void HoldPairing() = 0;
  // Waits (real time, bounded) until a pairing is held pending.
  virtual bool WaitForHeldPairing(std::chrono::milliseconds limit) = 0;
  // Every byte the gadget has taken in by writes so far, in order.
  virtual std::vector<uint8_t> ReceivedBytes() = 0;
};

// Makes a test's fresh backend; Name is what a failing test prints for its parameter.
struct ContractBackendFactory {
  const char* Name;
  std::unique_ptr<ContractBackend> (*Make)();
};

inline void PrintTo(const ContractBackendFactory& factory, std::ostream* out) {
  *out << factory.Name;
}

// The suite's fixture: a fresh backend per test, and the steps of opening a link.
class PlatformContract : public ::testing::TestWithParam<ContractBackendFactory> {
 protected:
  void SetUp() override { backend_ = GetParam().Make(); }
  void TearDown() override { backend_.reset(); }

  Platform& Subject() { return backend_->Subject(); }

  // The gadget's device as an attempt finds it: the adapter first.
  std::shared_ptr<BluetoothLEDevice> Device();

  // The gadget's link as a successful attempt opens it; Characteristic is subscribed. A part
  // is null when it could not be had.
  struct Link {
    std::shared_ptr<BluetoothLEDevice> Device;
    std::shared_ptr<GattSession> Session;
    std::shared_ptr<GattCharacteristic> Characteristic;
  };
  Link Open();

  // Writes data in chunks of one PDU each (the MTU less the ATT header), each with option.
  void WriteInChunks(Link& link, const std::vector<uint8_t>& data, GattWriteOption option);

  // True once the gadget has taken in exactly expected (real time, bounded).
  bool GadgetReceives(const std::vector<uint8_t>& expected);

  std::unique_ptr<ContractBackend> backend_;
};

}  // namespace quorvane::ble::contract
