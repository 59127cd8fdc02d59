/*
 * Models one pairing ceremony that a test sets up beforehand and inspects afterwards. A device's
 * information hands out its pairing object, which hands out the custom pairing, where
 * PairWithProtectionLevelAsync starts the work. The step run on the completion thread builds a
 * request, raises it to the registered handlers, and then reads from that same request what they
 * answered to choose the result's status. The outcome, kind and PINs have to be set before the
 * ceremony starts, because that step reads them from another thread.
 */
#pragma once

// Windows only: fakes of a device's information, its pairing state and the custom pairing
// ceremony with its requests and deferral.

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ble/winrt/abi/enumeration.h"
#include "ble/winrt/fake_support.h"
#include "ble/winrt/runtime/fake_event.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

// Counts completions instead of keeping a flag, so a test can tell a deferral completed twice from
// one completed once. The counter is atomic because the completing thread need not be the one that
// reads it.
class FakeDeferral final : public FakeCom<abi::IDeferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    completions.fetch_add(1);
    return S_OK;
  }
  std::atomic<int> completions{0};
};

class FakePairingRequest final : public FakeCom<abi::IDevicePairingRequestedEventArgs> {
 public:
  FakePairingRequest(FakeRuntime& runtime, uint32_t kind, std::string pin)
      : runtime_(runtime), kind_(kind), pin_(std::move(pin)) {}
  QV_FAKE_UNUSED(get_DeviceInformation, IInspectable**)
  HRESULT STDMETHODCALLTYPE get_PairingKind(UINT32* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Pin(HSTRING* pin) override { return OutString(pin_, pin); }
  HRESULT STDMETHODCALLTYPE Accept() override {
    accepted = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AcceptWithPin(HSTRING pin) override {
    accepted = true;
    // A plain Accept leaves acceptedPin empty, so with kind 4 and a non-empty expectedPin it ends
    // as a wrong PIN, not as Paired.
    acceptedPin = HString::ToUtf8(pin);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(abi::IDeferral** deferral) override {
    // Made on the first call and handed out again on later ones, so one counter covers the whole
    // request.
    if (!deferral_) deferral_ = runtime_.Make<FakeDeferral>();
    return OutObject(deferral_, deferral);
  }
  // Gives -1 if no deferral was taken, which differs from 0, a deferral taken but not completed.
  int DeferralCompletions() const { return deferral_ ? deferral_->completions.load() : -1; }

  bool accepted = false;
  std::string acceptedPin;

 protected:
  void OnFinalRelease() override { deferral_.Reset(); }

 private:
  FakeRuntime& runtime_;
  uint32_t kind_;
  std::string pin_;
  ComPtr<FakeDeferral> deferral_;
};

class FakePairingResult final : public FakeCom<abi::IDevicePairingResult> {
 public:
  explicit FakePairingResult(int32_t status) : status_(status) {}
  HRESULT STDMETHODCALLTYPE get_Status(INT32* status) override {
    *status = status_;
    return S_OK;
  }

 private:
  int32_t status_;
};

// The ceremony: one PairingRequested of the configured kind, raised on the completion thread; the
// outcome follows the answer: accepted (with the expected PIN for ProvidePin) Paired 0, a wrong
// PIN AuthenticationFailure 9, no answer RejectedByHandler 17.
class FakeCustomPairing final : public FakeCom<abi::IDeviceInformationCustomPairing> {
 public:
  explicit FakeCustomPairing(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(PairAsync, UINT32, abi::IAsyncOperation<types::DevicePairingResult>**)
  HRESULT STDMETHODCALLTYPE PairWithProtectionLevelAsync(
      UINT32 kinds, INT32 minProtectionLevel,
      abi::IAsyncOperation<types::DevicePairingResult>** operation) override {
    askedKinds = kinds;
    askedLevel = minProtectionLevel;
    // The lambda runs only when `pair` neither fails nor stays pending; in those two cases no
    // request is raised. `self` keeps this object alive until the completion thread has run the
    // step.
    const HRESULT started = StartOperation(
        runtime_, operation, pair,
        [this, self = ComPtr<FakeCustomPairing>(this)](auto& done) {
          lastRequest = runtime_.Make<FakePairingRequest>(runtime_, kind, pin);
          // The answer is read as soon as Raise returns. The deferral is not waited for, so an
          // Accept that comes later does not change the status.
          requestResults = requested.Raise(this, lastRequest.Get());
          if (hold) {  // the gadget does not finish: pending until cancelled
            // Stored before `held` is set, so a test thread that sees `held` true can use
            // `pending` to end the operation.
            pending = ComPtr<FakeAsyncOperation<types::DevicePairingResult>>(&done);
            held = true;
            return;
          }
          int32_t status = 17;
          if (lastRequest->accepted) {
            // With kind 4 and expectedPin "123456", an answer of "000000" gives 9 and "123456"
            // gives 0. With kind 1 the PIN is not compared, so acceptance alone gives 0.
            status = (kind == 4 && lastRequest->acceptedPin != expectedPin) ? 9 : 0;
          }
          // Runs before the operation completes, so whatever state the callback changes is in
          // place when the completion handler looks at it.
          if (status == 0 && onPaired) onPaired();
          done.Complete(runtime_.Make<FakePairingResult>(status).Get());
        },
        &pending);
    // Set even when StartOperation returns an error, so it says that the call was made, not that
    // it succeeded.
    pairStarted = true;
    return started;
  }
  QV_FAKE_UNUSED(PairWithProtectionLevelAndSettingsAsync, UINT32, INT32, IInspectable*,
                 abi::IAsyncOperation<types::DevicePairingResult>**)
  HRESULT STDMETHODCALLTYPE
  add_PairingRequested(abi::TypedEventHandler<types::DeviceInformationCustomPairing,
                                              types::DevicePairingRequestedEventArgs>* handler,
                       EventRegistrationToken* token) override {
    return requested.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PairingRequested(EventRegistrationToken token) override {
    return requested.Remove(token);
  }

  // The kind put into the request. It is not checked against askedKinds, so a test can raise a
  // kind the caller did not ask for.
  uint32_t kind = 1;
  std::string pin;          // shown for ConfirmPinMatch
  std::string expectedPin;  // for ProvidePin
  Outcome pair;
  UINT32 askedKinds = 0;
  INT32 askedLevel = -1;
  ComPtr<FakePairingRequest> lastRequest;
  std::vector<HRESULT> requestResults;
  ComPtr<FakeAsyncOperation<types::DevicePairingResult>> pending;  // set before pairStarted
  std::atomic<bool> pairStarted{false};
  std::atomic<bool> hold{false};   // later ceremonies stay pending after the request
  std::atomic<bool> held{false};   // one is pending now (pending is set before)
  std::function<void()> onPaired;  // a ceremony ended Paired
  FakeEvent<types::DeviceInformationCustomPairing, types::DevicePairingRequestedEventArgs>
      requested;

 protected:
  void OnFinalRelease() override {
    requested.Clear();
    lastRequest.Reset();
    pending.Reset();
  }

 private:
  FakeRuntime& runtime_;
};

class FakePairing final
    : public FakeCom<abi::IDeviceInformationPairing, abi::IDeviceInformationPairing2> {
 public:
  explicit FakePairing(ComPtr<FakeCustomPairing> custom) : custom_(std::move(custom)) {}
  HRESULT STDMETHODCALLTYPE get_IsPaired(boolean* value) override {
    *value = paired.load() ? 1 : 0;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_ProtectionLevel, INT32*)
  HRESULT STDMETHODCALLTYPE get_Custom(abi::IDeviceInformationCustomPairing** value) override {
    customFetched = true;
    return OutObject(custom_, value);
  }
  // The ceremony does not touch this flag; a test that wants it to follow a successful pairing can
  // set it from onPaired.
  std::atomic<bool> paired{false};
  bool customFetched = false;

 protected:
  void OnFinalRelease() override { custom_.Reset(); }

 private:
  ComPtr<FakeCustomPairing> custom_;
};

class FakeDeviceInformation final
    : public FakeCom<abi::IDeviceInformation, abi::IDeviceInformation2> {
 public:
  explicit FakeDeviceInformation(ComPtr<FakePairing> pairing) : pairing_(std::move(pairing)) {}
  QV_FAKE_UNUSED(get_Kind, INT32*)
  HRESULT STDMETHODCALLTYPE get_Pairing(abi::IDeviceInformationPairing** value) override {
    return OutObject(pairing_, value);
  }

 protected:
  // Letting go of the pairing here can in turn release the custom pairing, so the chain comes
  // apart from the outside in.
  void OnFinalRelease() override { pairing_.Reset(); }

 private:
  ComPtr<FakePairing> pairing_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
