// The advertisement watcher: active or passive scanning, each advertisement or scan response
// handed to the Received handlers as a copy, and a scan that the system stopped on its own
// reported by the next Stop().
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ble/winrt/runtime/event_handler.h"
#include "ble/winrt/runtime/hstring.h"
#include "ble/winrt/winrt_objects.h"

namespace quorvane::ble::winrt {

namespace {

using Watcher = abi::IBluetoothLEAdvertisementWatcher;
using ReceivedArgs = abi::IBluetoothLEAdvertisementReceivedEventArgs;
using StoppedArgs = abi::IBluetoothLEAdvertisementWatcherStoppedEventArgs;

// Whether deliveries may still start, and how the system ended the scan if it did.
class ScanState {
 public:
  bool Delivering() const { return delivering_.load(); }
  void Begin() {
    std::lock_guard lock(mutex_);
    stoppedError_.reset();
    stopping_ = false;
    delivering_ = true;
  }
  // Stop(): no delivery starts after this; gives the error of a stop the system made first.
  std::optional<int32_t> End() {
    std::lock_guard lock(mutex_);
    delivering_ = false;
    stopping_ = true;
    return std::exchange(stoppedError_, std::nullopt);
  }
  // The Stopped event: one the bridge did not ask for, with an error, is kept for Stop().
  void Stopped(int32_t error) {
    std::lock_guard lock(mutex_);
    delivering_ = false;
    if (!stopping_ && error != 0) stoppedError_ = error;
  }

 private:
  std::atomic<bool> delivering_{false};
  std::mutex mutex_;
  bool stopping_ = false;
  std::optional<int32_t> stoppedError_;
};

// Windows.Devices.Bluetooth.BluetoothError, by value.
std::string BluetoothErrorName(int32_t error) {
  switch (error) {
    case 1:
      return "the radio is not available";
    case 2:
      return "the radio is in use";
    case 3:
      return "the device is not connected";
    case 5:
      return "Bluetooth is disabled by policy";
    case 6:
      return "not supported";
    case 7:
      return "Bluetooth is disabled by the user";
    case 8:
      return "consent is required";
    case 9:
      return "the transport is not supported";
    default:
      return "error " + std::to_string(error);
  }
}

AdvertisementReceivedEventArgs ReadReceived(ReceivedArgs* args) {
  if (args == nullptr) ThrowHresult(E_POINTER);
  AdvertisementReceivedEventArgs copy;
  INT16 rssi = 0;
  Check(args->get_RawSignalStrengthInDBm(&rssi));
  copy.RawSignalStrengthInDBm = rssi;
  UINT64 address = 0;
  Check(args->get_BluetoothAddress(&address));
  copy.BluetoothAddress = address;
  ComPtr<abi::IBluetoothLEAdvertisement> advertisement;
  Check(args->get_Advertisement(advertisement.Put()));
  if (!advertisement) return copy;
  HString name;
  Check(advertisement->get_LocalName(name.Put()));
  copy.LocalName = name.ToUtf8();
  ComPtr<abi::IVector<Guid>> uuids;
  Check(advertisement->get_ServiceUuids(uuids.Put()));
  if (!uuids) return copy;
  UINT32 size = 0;
  Check(uuids->get_Size(&size));
  copy.ServiceUuids.reserve(size);
  for (UINT32 i = 0; i < size; ++i) {
    GUID uuid{};
    Check(uuids->GetAt(i, &uuid));
    copy.ServiceUuids.push_back(FromGuid(uuid));
  }
  return copy;
}

class WinrtWatcher final : public BluetoothLEAdvertisementWatcher {
 public:
  WinrtWatcher(RuntimePtr runtime, ComPtr<Watcher> watcher)
      : runtime_(std::move(runtime)),
        watcher_(std::move(watcher)),
        state_(std::make_shared<ScanState>()) {}
  // A watcher left scanning is stopped: the scan is the bridge's, not the system's.
  ~WinrtWatcher() override {
    state_->End();
    if (started_) watcher_->Stop();
  }

  void SetScanningMode(BluetoothLEScanningMode mode) override {
    Check(watcher_->put_ScanningMode(static_cast<INT32>(mode)));
  }

  EventRegistration AddReceived(AdvertisementReceivedHandler handler) override {
    return Subscribe<types::BluetoothLEAdvertisementWatcher,
                     types::BluetoothLEAdvertisementReceivedEventArgs>(
        watcher_, &Watcher::add_Received, &Watcher::remove_Received,
        [state = state_, handler = std::move(handler)](Watcher*, ReceivedArgs* args) {
          if (!state->Delivering()) return;
          handler(ReadReceived(args));
        });
  }

  void Start() override {
    if (!stopped_) {
      stopped_ = Subscribe<types::BluetoothLEAdvertisementWatcher,
                           types::BluetoothLEAdvertisementWatcherStoppedEventArgs>(
          watcher_, &Watcher::add_Stopped, &Watcher::remove_Stopped,
          [state = state_](Watcher*, StoppedArgs* args) {
            INT32 error = 0;
            if (args != nullptr) Check(args->get_Error(&error));
            state->Stopped(error);
          });
    }
    state_->Begin();
    try {
      Check(watcher_->Start());
    } catch (...) {
      state_->End();
      throw;
    }
    started_ = true;
  }

  void Stop() override {
    const std::optional<int32_t> error = state_->End();
    started_ = false;
    Check(watcher_->Stop());
    if (error) {
      ErrorDetails details;
      details.Code = ErrorCodes::Fail;
      details.Description =
          "The system stopped the Bluetooth LE scan (" + BluetoothErrorName(*error) + ").";
      throw PlatformError(ErrorCodes::Fail, std::move(details));
    }
  }

 private:
  RuntimePtr runtime_;
  ComPtr<Watcher> watcher_;
  std::shared_ptr<ScanState> state_;
  bool started_ = false;
  EventRegistration stopped_;
};

}  // namespace

std::shared_ptr<BluetoothLEAdvertisementWatcher> MakeWatcher(const RuntimePtr& runtime) {
  return std::make_shared<WinrtWatcher>(runtime,
                                        runtime->Activate<Watcher>(AdvertisementWatcherClass));
}

}  // namespace quorvane::ble::winrt
