/*
 * Plays the path from the adapter statics to the default adapter, to its radio, and on to a change
 * of the radio's state. Each of the three asynchronous steps goes through StartOperation, so
 * results arrive on the completion thread. A test can make the first and last step fail or hang
 * through their Outcome fields, while fetching the radio uses a default Outcome and succeeds.
 */
#pragma once

// Windows only: fakes of the default Bluetooth adapter and its radio.

#include <atomic>
#include <utility>
#include <vector>

#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/fake_support.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeRadio final : public FakeCom<abi::IRadio> {
 public:
  FakeRadio(FakeRuntime& runtime, int32_t initial) : state(initial), runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE
  SetStateAsync(INT32 value, abi::IAsyncOperation<types::RadioAccessStatus>** operation) override {
    // Recorded before the operation starts, so a change that later fails or stays pending is still
    // listed, in call order.
    requested.push_back(value);
    return StartOperation(runtime_, operation, setState, [this, value](auto& done) {
      // The state changes here and not at the call: a radio built with 2 and asked for 1 still
      // reports 2 until this step runs, and keeps 2 if setState fails or is pending. Setting it
      // before Complete lets a completion handler read the new value.
      state = value;
      done.Complete(1);  // RadioAccessStatus.Allowed
    });
  }
  QV_FAKE_UNUSED(add_StateChanged, IUnknown*, EventRegistrationToken*)
  QV_FAKE_UNUSED(remove_StateChanged, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE get_State(INT32* value) override {
    *value = state.load();
    return S_OK;
  }

  std::atomic<int32_t> state;
  std::vector<int32_t> requested;
  Outcome setState;

 private:
  FakeRuntime& runtime_;
};

class FakeAdapter final : public FakeCom<abi::IBluetoothAdapter> {
 public:
  FakeAdapter(FakeRuntime& runtime, ComPtr<FakeRadio> radio)
      : runtime_(runtime), radio_(std::move(radio)) {}
  QV_FAKE_UNUSED(get_DeviceId, HSTRING*)
  QV_FAKE_UNUSED(get_BluetoothAddress, UINT64*)
  QV_FAKE_UNUSED(get_IsClassicSupported, boolean*)
  QV_FAKE_UNUSED(get_IsLowEnergySupported, boolean*)
  QV_FAKE_UNUSED(get_IsPeripheralRoleSupported, boolean*)
  QV_FAKE_UNUSED(get_IsCentralRoleSupported, boolean*)
  QV_FAKE_UNUSED(get_IsAdvertisementOffloadSupported, boolean*)
  HRESULT STDMETHODCALLTYPE GetRadioAsync(abi::IAsyncOperation<types::Radio>** operation) override {
    // The lambda holds its own reference to the radio, so the result stays valid if the adapter is
    // released first.
    return StartOperation(runtime_, operation, Outcome{},
                          [radio = radio_](auto& done) { done.Complete(radio.Get()); });
  }

 protected:
  void OnFinalRelease() override { radio_.Reset(); }

 private:
  FakeRuntime& runtime_;
  ComPtr<FakeRadio> radio_;
};

class FakeAdapterStatics final : public FakeCom<abi::IBluetoothAdapterStatics> {
 public:
  explicit FakeAdapterStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(GetDeviceSelector, HSTRING*)
  QV_FAKE_UNUSED(FromIdAsync, HSTRING, abi::IAsyncOperation<types::BluetoothAdapter>**)
  HRESULT STDMETHODCALLTYPE
  GetDefaultAsync(abi::IAsyncOperation<types::BluetoothAdapter>** operation) override {
    // Takes the adapter as it is at the call; replacing the field later does not affect an
    // operation already started. Without an adapter the operation succeeds with a null result.
    return StartOperation(runtime_, operation, getDefault,
                          [adapter = adapter](auto& done) { done.Complete(adapter.Get()); });
  }

  ComPtr<FakeAdapter> adapter;  // none: the machine has no adapter
  Outcome getDefault;

 protected:
  void OnFinalRelease() override { adapter.Reset(); }

 private:
  FakeRuntime& runtime_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
