/*
 * Lets a test play the radio side of a scan. The code under test registers handlers and calls
 * Start, which runs the test's onStart callback; that callback, or the test itself, calls
 * Advertise to wrap a name, service UUIDs, address and signal strength in event arguments and
 * raise them. Nothing here goes through the completion thread: events reach the handlers on the
 * thread that raises them, possibly while Start is still running.
 */
#pragma once

// Windows only: fakes of the advertisement watcher and what it hands out; the test makes it hear
// advertisements (Advertise) or stop on its own (StopBySystem).

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ble/winrt/abi/advertisement.h"
#include "ble/winrt/fake_collections.h"
#include "ble/winrt/fake_support.h"
#include "ble/winrt/runtime/fake_event.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeAdvertisement final : public FakeCom<abi::IBluetoothLEAdvertisement> {
 public:
  FakeAdvertisement(std::string name, ComPtr<FakeGuidVector> uuids)
      : name_(std::move(name)), uuids_(std::move(uuids)) {}
  QV_FAKE_UNUSED(get_Flags, IInspectable**)
  QV_FAKE_UNUSED(put_Flags, IInspectable*)
  HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
    // Makes a new string for each call, which the caller has to delete; the vector of UUIDs below
    // is instead one shared object, handed out with an added reference.
    return OutString(name_, value);
  }
  QV_FAKE_UNUSED(put_LocalName, HSTRING)
  HRESULT STDMETHODCALLTYPE get_ServiceUuids(abi::IVector<Guid>** value) override {
    return OutObject(uuids_, value);
  }

 protected:
  void OnFinalRelease() override { uuids_.Reset(); }

 private:
  std::string name_;
  ComPtr<FakeGuidVector> uuids_;
};

class FakeReceivedArgs final : public FakeCom<abi::IBluetoothLEAdvertisementReceivedEventArgs> {
 public:
  FakeReceivedArgs(uint64_t address, int16_t rssi, ComPtr<FakeAdvertisement> advertisement)
      : address_(address), rssi_(rssi), advertisement_(std::move(advertisement)) {}
  HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
    *value = rssi_;
    return S_OK;
  }
  // The address goes out as the same 64-bit number that was given to Advertise, so a test can
  // compare the two directly.
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_AdvertisementType, INT32*)
  QV_FAKE_UNUSED(get_Timestamp, INT64*)
  HRESULT STDMETHODCALLTYPE get_Advertisement(abi::IBluetoothLEAdvertisement** value) override {
    return OutObject(advertisement_, value);
  }

 protected:
  void OnFinalRelease() override { advertisement_.Reset(); }

 private:
  uint64_t address_;
  int16_t rssi_;
  ComPtr<FakeAdvertisement> advertisement_;
};

class FakeStoppedArgs final
    : public FakeCom<abi::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
 public:
  explicit FakeStoppedArgs(int32_t error) : error_(error) {}
  HRESULT STDMETHODCALLTYPE get_Error(INT32* value) override {
    *value = error_;
    return S_OK;
  }

 private:
  int32_t error_;
};

class FakeWatcher final : public FakeCom<abi::IBluetoothLEAdvertisementWatcher> {
 public:
  explicit FakeWatcher(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(get_MinSamplingInterval, INT64*)
  QV_FAKE_UNUSED(get_MaxSamplingInterval, INT64*)
  QV_FAKE_UNUSED(get_MinOutOfRangeTimeout, INT64*)
  QV_FAKE_UNUSED(get_MaxOutOfRangeTimeout, INT64*)
  QV_FAKE_UNUSED(get_Status, INT32*)
  HRESULT STDMETHODCALLTYPE get_ScanningMode(INT32* value) override {
    *value = mode.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ScanningMode(INT32 value) override {
    // Stored without a range check and not used by the fake itself; a test reads it back to see
    // which mode was asked for.
    mode = value;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_SignalStrengthFilter, IInspectable**)
  QV_FAKE_UNUSED(put_SignalStrengthFilter, IInspectable*)
  QV_FAKE_UNUSED(get_AdvertisementFilter, IInspectable**)
  QV_FAKE_UNUSED(put_AdvertisementFilter, IInspectable*)
  HRESULT STDMETHODCALLTYPE Start() override {
    // Counted before the failure check, so failed attempts are included. With startFailure set to
    // E_FAIL, for example, starts goes up by one while scanning stays as it was and onStart does
    // not run.
    starts.fetch_add(1);
    if (FAILED(startFailure)) return startFailure;
    // Set before onStart so that the callback finds the scan running. If a handler calls Stop
    // during the callback, the flag stays false, since nothing sets it again afterwards.
    scanning = true;
    // Runs inside Start, so a handler has to be added before Start to hear these advertisements,
    // and it must cope with being called before Start has returned.
    if (onStart) onStart(*this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    // Counts calls even when no scan is running, and raises no Stopped event; a test that needs
    // the event uses StopBySystem.
    stops.fetch_add(1);
    scanning = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_Received(abi::TypedEventHandler<types::BluetoothLEAdvertisementWatcher,
                                      types::BluetoothLEAdvertisementReceivedEventArgs>* handler,
               EventRegistrationToken* token) override {
    return received.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override {
    return received.Remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_Stopped(
      abi::TypedEventHandler<types::BluetoothLEAdvertisementWatcher,
                             types::BluetoothLEAdvertisementWatcherStoppedEventArgs>* handler,
      EventRegistrationToken* token) override {
    return stopped.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override {
    return stopped.Remove(token);
  }

  // One advertisement or scan response, delivered on the calling thread.
  std::vector<HRESULT> Advertise(uint64_t address, const std::string& name, std::vector<GUID> uuids,
                                 int16_t rssi) {
    // Advertise does not look at `scanning`, so a test can also deliver an advertisement that
    // arrives before Start or after Stop.
    auto advertisement =
        runtime_.Make<FakeAdvertisement>(name, runtime_.Make<FakeGuidVector>(std::move(uuids)));
    auto args = runtime_.Make<FakeReceivedArgs>(address, rssi, advertisement);
    // `args` is released when this function returns, so a handler that wants the arguments for
    // longer has to take its own reference.
    return received.Raise(this, args.Get());
  }
  // The system ends the scan with a BluetoothError.
  std::vector<HRESULT> StopBySystem(int32_t error) {
    // Raises the event and nothing more: `scanning` and `stops` keep their values, as they follow
    // the calls to Start and Stop.
    auto args = runtime_.Make<FakeStoppedArgs>(error);
    return stopped.Raise(this, args.Get());
  }

  std::atomic<int32_t> mode{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // A plain field, unlike the atomics around it, so set it before another thread may call Start.
  HRESULT startFailure = S_OK;
  std::atomic<bool> scanning{false};          // started and not stopped since
  // Gets the watcher by reference so that one callback can call Advertise on whichever watcher was
  // started.
  std::function<void(FakeWatcher&)> onStart;  // the gadgets in range, heard when a scan starts
  FakeEvent<types::BluetoothLEAdvertisementWatcher,
            types::BluetoothLEAdvertisementReceivedEventArgs>
      received;
  FakeEvent<types::BluetoothLEAdvertisementWatcher,
            types::BluetoothLEAdvertisementWatcherStoppedEventArgs>
      stopped;

 protected:
  void OnFinalRelease() override {
    received.Clear();
    stopped.Clear();
  }

 private:
  FakeRuntime& runtime_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
