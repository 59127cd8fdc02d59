// The WinRT backend under the platform contract, on the fake Windows Runtime. The gadget's side
// runs on a thread of the fixture's own, as the radio's events reach the bridge on the runtime's
// threads, never on the caller's; the pairing ceremony and the completions run on the fake
// runtime's completion thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "ble/contract/platform_contract.h"
#include "ble/winrt/fake_bluetooth_world.h"
#include "support/wait_until.h"

namespace quorvane::ble::contract {
namespace {

using winrt::ComPtr;
using winrt::fake::FakeBluetooth;
using winrt::fake::FakeCharacteristic;
using winrt::fake::FakeDevice;
using winrt::fake::FakeRuntime;
using winrt::fake::FakeWatcher;

constexpr uint64_t Address = 0xC0FFEE000001;
constexpr int16_t Rssi = -60;

// Runs the gadget's deeds in order, on its own thread, until stopped.
class GadgetThread {
 public:
  GadgetThread() : thread_([this] { Work(); }) {}
  ~GadgetThread() { Stop(); }

  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    changed_.notify_all();
  }
  // Runs what was posted, then ends the thread.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

class WinrtBackend final : public ContractBackend {
 public:
  WinrtBackend() : world_(std::make_unique<FakeBluetooth>(runtime_)) {
    device_ = world_->AddDevice(Address, ContractGadget::Name, ContractGadget::Mtu);
    device_->connectionStatus = static_cast<int32_t>(BluetoothConnectionStatus::Disconnected);
    device_->custom->kind = DevicePairingKinds::ProvidePin;
    device_->custom->expectedPin = ContractGadget::Pin;
    uart_ = world_->AddUart(device_, GattCharacteristicProperties::Write |
                                         GattCharacteristicProperties::WriteWithoutResponse |
                                         GattCharacteristicProperties::Notify);
    // A session connects the gadget (again).
    world_->sessions->onOpened = [this](const std::string&) {
      uart_->writeStatus = static_cast<int32_t>(GattCommunicationStatus::Success);
      device_->connectionStatus = static_cast<int32_t>(BluetoothConnectionStatus::Connected);
    };
    // A scan that starts hears the gadget, which is in range and advertising.
    world_->onWatcherStart = [this](FakeWatcher& watcher) {
      gadget_.Post([this, heard = ComPtr<FakeWatcher>(&watcher)] { AdvertiseTo(*heard.Get()); });
    };
    platform_ = world_->MakePlatform();
  }

  // Everything the backend and the test held is released: the fake runtime shows a leak or a
  // reference given up twice.
  ~WinrtBackend() override {
    platform_.reset();
    gadget_.Stop();
    runtime_.Drain();
    device_.Reset();
    uart_.Reset();
    world_.reset();
    runtime_.ClearClasses();
    EXPECT_EQ(runtime_.LiveReferences(), 0) << "fake objects still referenced (a leak)";
    EXPECT_EQ(runtime_.ReleaseFaults(), 0) << "references given up that were not held";
  }

  Platform& Subject() override { return *platform_; }
  uint64_t GadgetAddress() override { return Address; }

  void Notify(std::span<const uint8_t> value) override {
    gadget_.Post([this, bytes = std::vector<uint8_t>(value.begin(), value.end())] {
      uart_->Notify(bytes, true);
    });
  }
  void DropLink() override {
    device_->connectionStatus = static_cast<int32_t>(BluetoothConnectionStatus::Disconnected);
    uart_->writeStatus = static_cast<int32_t>(GattCommunicationStatus::Unreachable);
    gadget_.Post([this] {
      device_->ChangeConnectionStatus(
          static_cast<int32_t>(BluetoothConnectionStatus::Disconnected));
    });
  }
  void Advertise() override {
    std::vector<ComPtr<FakeWatcher>> scanning;
    for (size_t i = 0; auto watcher = world_->Watcher(i); ++i) {
      if (watcher->scanning) scanning.push_back(std::move(watcher));
    }
    gadget_.Post([this, scanning = std::move(scanning)] {
      for (const auto& watcher : scanning) AdvertiseTo(*watcher.Get());
    });
  }
  void HoldPairing() override { device_->custom->hold = true; }
  bool WaitForHeldPairing(std::chrono::milliseconds limit) override {
    return quorvane::testing::WaitUntil([&] { return device_->custom->held.load(); }, limit);
  }
  std::vector<uint8_t> ReceivedBytes() override {
    std::vector<uint8_t> bytes;
    for (const auto& write : uart_->Writes()) {
      bytes.insert(bytes.end(), write.Bytes.begin(), write.Bytes.end());
    }
    return bytes;
  }

 private:
  void AdvertiseTo(FakeWatcher& watcher) {
    watcher.Advertise(Address, ContractGadget::Name, {winrt::ToGuid(UartServiceUuid)}, Rssi);
  }

  FakeRuntime runtime_;
  std::unique_ptr<FakeBluetooth> world_;
  ComPtr<FakeDevice> device_;
  ComPtr<FakeCharacteristic> uart_;
  GadgetThread gadget_;
  std::unique_ptr<Platform> platform_;
};

std::unique_ptr<ContractBackend> MakeWinrtBackend() {
  return std::make_unique<WinrtBackend>();
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Winrt, PlatformContract,
                         ::testing::Values(ContractBackendFactory{"WinRT on the fake runtime",
                                                                  &MakeWinrtBackend}));

}  // namespace quorvane::ble::contract
