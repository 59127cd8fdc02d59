/*
 * Stands in for the GATT side of a gadget, from opening a session to exchanging data. A caller
 * finds a service, asks it for characteristics by UUID, subscribes through the descriptor and the
 * value event, and writes with an option. Each asynchronous call records its request, takes the
 * configured status or object at that moment, and passes it to StartOperation with an Outcome
 * field that the test can set. Data flows out into a recorded list of writes and in through
 * notifications raised by the test. The write list is guarded by a mutex, so a test may read it
 * while another thread writes.
 */
#pragma once

// Windows only: fakes of the GATT session, the gadget's services and characteristics, the
// notification descriptor, notifications (Notify) and the writes made (Writes).

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/abi/gatt.h"
#include "ble/winrt/fake_buffers.h"
#include "ble/winrt/fake_collections.h"
#include "ble/winrt/fake_support.h"
#include "ble/winrt/runtime/fake_event.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeValueChangedArgs final : public FakeCom<abi::IGattValueChangedEventArgs> {
 public:
  explicit FakeValueChangedArgs(ComPtr<FakeBuffer> value) : value_(std::move(value)) {}
  HRESULT STDMETHODCALLTYPE get_CharacteristicValue(abi::IBuffer** value) override {
    // A missing value makes the getter itself fail, which lets a test drive the caller's error
    // path inside a notification.
    if (!value_) return E_FAIL;
    return OutObject(value_, value);
  }

 protected:
  void OnFinalRelease() override { value_.Reset(); }

 private:
  ComPtr<FakeBuffer> value_;
};

// One recorded write: a copy of the bytes and the write option exactly as passed.
struct FakeWrite {
  std::vector<uint8_t> Bytes;
  int32_t Option;
};

class FakeCharacteristic final : public FakeCom<abi::IGattCharacteristic> {
 public:
  FakeCharacteristic(FakeRuntime& runtime, GUID uuid, uint32_t properties)
      : runtime_(runtime), uuid_(uuid), properties_(properties) {}
  QV_FAKE_UNUSED(GetDescriptors, GUID, IInspectable**)
  HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* value) override {
    *value = properties_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* value) override {
    *value = protectionLevel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32 value) override {
    protectionLevel = value;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_UserDescription, HSTRING*)
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
    *value = uuid_;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_AttributeHandle, UINT16*)
  QV_FAKE_UNUSED(get_PresentationFormats, IInspectable**)
  QV_FAKE_UNUSED(ReadValueAsync, IInspectable**)
  QV_FAKE_UNUSED(ReadValueWithCacheModeAsync, INT32, IInspectable**)
  QV_FAKE_UNUSED(WriteValueAsync, abi::IBuffer*, IInspectable**)
  HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(
      abi::IBuffer* value, INT32 option,
      abi::IAsyncOperation<types::GattCommunicationStatus>** operation) override {
    // A null buffer is rejected before anything is recorded, so it leaves no entry in Writes().
    if (value == nullptr) return E_INVALIDARG;
    {
      // The lock covers the recording alone. It is released before StartOperation, so code run
      // from there can call Writes() or write again without deadlock on this mutex.
      std::lock_guard lock(mutex_);
      // Recorded whatever the outcome, so Writes() lists attempts and includes those that complete
      // with a failing status. Bytes() is copied, which keeps the entry valid after the caller
      // releases its buffer.
      writes_.push_back({static_cast<FakeBuffer*>(value)->Bytes(), option});
    }
    // The status is read once, here; changing writeStatus afterwards affects only later writes.
    return StartOperation(runtime_, operation, write,
                          [status = writeStatus.load()](auto& done) { done.Complete(status); });
  }
  QV_FAKE_UNUSED(ReadClientCharacteristicConfigurationDescriptorAsync, IInspectable**)
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      INT32 value, abi::IAsyncOperation<types::GattCommunicationStatus>** operation) override {
    // Each value asked for is kept in call order, failed attempts included, so a test can see a
    // subscribe followed by an unsubscribe.
    descriptorWrites.push_back(value);
    return StartOperation(
        runtime_, operation, descriptor,
        [status = descriptorStatus](auto& done) { done.Complete(status); }, &pendingDescriptor);
  }
  HRESULT STDMETHODCALLTYPE add_ValueChanged(
      abi::TypedEventHandler<types::GattCharacteristic, types::GattValueChangedEventArgs>* handler,
      EventRegistrationToken* token) override {
    return valueChanged.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
    return valueChanged.Remove(token);
  }

  // One notification, delivered on the calling thread; no value makes reading it fail.
  std::vector<HRESULT> Notify(std::optional<std::vector<uint8_t>> bytes, bool byteAccess) {
    // Three cases differ here: no bytes leaves the buffer null and the getter fails, an empty
    // vector gives a valid buffer of length 0, and anything else arrives as is. byteAccess false
    // makes the receiver use a data reader.
    ComPtr<FakeBuffer> buffer;
    if (bytes) buffer = runtime_.Make<FakeBuffer>(std::move(*bytes), byteAccess);
    auto args = runtime_.Make<FakeValueChangedArgs>(buffer);
    // The event is raised whether or not the descriptor was written, so a test that depends on the
    // subscription has to check descriptorWrites itself.
    return valueChanged.Raise(this, args.Get());
  }
  std::vector<FakeWrite> Writes() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can walk it while more writes arrive.
    return writes_;
  }

  INT32 protectionLevel = 0;
  std::vector<int32_t> descriptorWrites;
  int32_t descriptorStatus = 0;
  Outcome descriptor;
  // The descriptor write hands the address of this field to StartOperation; the final release
  // resets it.
  ComPtr<FakeAsyncOperation<types::GattCommunicationStatus>> pendingDescriptor;
  // Atomic, so a test can change it while another thread is writing.
  std::atomic<int32_t> writeStatus{0};
  Outcome write;
  FakeEvent<types::GattCharacteristic, types::GattValueChangedEventArgs> valueChanged;

 protected:
  // Handlers and the pending operation are dropped here so that they are not held through the
  // characteristic.
  void OnFinalRelease() override {
    valueChanged.Clear();
    pendingDescriptor.Reset();
  }

 private:
  FakeRuntime& runtime_;
  GUID uuid_;
  uint32_t properties_;
  std::mutex mutex_;
  std::vector<FakeWrite> writes_;
};

using FakeCharacteristicView = FakeVectorView<types::GattCharacteristic, FakeCharacteristic>;

// Pairs a status with a view, and the two are independent: a failing status can come with a filled
// view and a good one with an empty view.
class FakeCharacteristicsResult final : public FakeCom<abi::IGattCharacteristicsResult> {
 public:
  FakeCharacteristicsResult(int32_t status, ComPtr<FakeCharacteristicView> view)
      : status_(status), view_(std::move(view)) {}
  HRESULT STDMETHODCALLTYPE get_Status(INT32* value) override {
    *value = status_;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_ProtocolError, IInspectable**)
  HRESULT STDMETHODCALLTYPE
  get_Characteristics(abi::IVectorView<types::GattCharacteristic>** value) override {
    return OutObject(view_, value);
  }

 protected:
  void OnFinalRelease() override { view_.Reset(); }

 private:
  int32_t status_;
  ComPtr<FakeCharacteristicView> view_;
};

class FakeService final : public FakeCom<abi::IGattDeviceService, abi::IGattDeviceService3> {
 public:
  explicit FakeService(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(get_DeviceAccessInformation, IInspectable**)
  QV_FAKE_UNUSED(get_Session, abi::IGattSession**)
  QV_FAKE_UNUSED(get_SharingMode, INT32*)
  QV_FAKE_UNUSED(RequestAccessAsync, IInspectable**)
  QV_FAKE_UNUSED(OpenAsync, INT32, IInspectable**)
  QV_FAKE_UNUSED(GetCharacteristicsAsync, IInspectable**)
  QV_FAKE_UNUSED(GetCharacteristicsWithCacheModeAsync, INT32, IInspectable**)
  QV_FAKE_UNUSED(GetCharacteristicsForUuidAsync, GUID, IInspectable**)
  // The characteristics with the asked UUID, with the configured status.
  HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
      GUID uuid, INT32 cacheMode,
      abi::IAsyncOperation<types::GattCharacteristicsResult>** operation) override {
    // UUID and cache mode are noted first, so they can be checked whatever the outcome is.
    askedUuid = uuid;
    askedMode = cacheMode;
    std::vector<ComPtr<FakeCharacteristic>> matching;
    for (auto& characteristic : characteristics) {
      // The characteristic keeps its UUID private, so it is read through the interface getter,
      // which always succeeds here.
      GUID its{};
      characteristic->get_Uuid(&its);
      if (IsEqualGUID(its, uuid)) matching.push_back(characteristic);
    }
    // The view holds its own list of matches. Adding to characteristics after this call shows only
    // in the next lookup.
    auto result = runtime_.Make<FakeCharacteristicsResult>(
        status, runtime_.Make<FakeCharacteristicView>(std::move(matching)));
    return StartOperation(runtime_, operation, lookup,
                          [result](auto& done) { done.Complete(result.Get()); });
  }

  // Zero until set; the device compares this with the UUID it is asked for, so it has to be set
  // before the service can be found by its own.
  GUID uuid{};
  std::vector<ComPtr<FakeCharacteristic>> characteristics;
  int32_t status = 0;
  Outcome lookup;
  GUID askedUuid{};
  INT32 askedMode = -1;

 protected:
  void OnFinalRelease() override { characteristics.clear(); }

 private:
  FakeRuntime& runtime_;
};

using FakeServiceView = FakeVectorView<types::GattDeviceService, FakeService>;

// The service counterpart of the characteristics result, filled by the device's service lookup.
class FakeServicesResult final : public FakeCom<abi::IGattDeviceServicesResult> {
 public:
  FakeServicesResult(int32_t status, ComPtr<FakeServiceView> view)
      : status_(status), view_(std::move(view)) {}
  HRESULT STDMETHODCALLTYPE get_Status(INT32* value) override {
    *value = status_;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_ProtocolError, IInspectable**)
  HRESULT STDMETHODCALLTYPE
  get_Services(abi::IVectorView<types::GattDeviceService>** value) override {
    return OutObject(view_, value);
  }

 protected:
  void OnFinalRelease() override { view_.Reset(); }

 private:
  int32_t status_;
  ComPtr<FakeServiceView> view_;
};

// One object serves every opening of the same device id, so the close count and the maintain flag
// carry over from one connection to the next.
class FakeSession final : public FakeCom<abi::IGattSession, abi::IClosable> {
 public:
  explicit FakeSession(uint16_t maxPduSize) : maxPduSize(maxPduSize) {}
  QV_FAKE_UNUSED(get_DeviceId, abi::IBluetoothDeviceId**)
  QV_FAKE_UNUSED(get_CanMaintainConnection, boolean*)
  HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
    // Any nonzero boolean counts as true and is read back as 1.
    maintainConnection = value != 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) override {
    *value = maintainConnection ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* value) override {
    *value = maxPduSize;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Only counted: the PDU size and the maintain flag can still be read afterwards, and the flag
    // is not cleared.
    closes.fetch_add(1);
    return S_OK;
  }
  uint16_t maxPduSize;
  bool maintainConnection = false;
  std::atomic<int> closes{0};
};

class FakeSessionStatics final : public FakeCom<abi::IGattSessionStatics> {
 public:
  explicit FakeSessionStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(
      abi::IBluetoothDeviceId* id, abi::IAsyncOperation<types::GattSession>** operation) override {
    // A null id fails at once, with no operation started and nothing added to askedIds.
    if (id == nullptr) return E_INVALIDARG;
    HSTRING text = nullptr;
    id->get_Id(&text);
    // The getter hands over a string that the caller must free; owned takes it, so it is released
    // on return.
    HString owned = HString::Adopt(text);
    // Unknown ids are recorded too, since this comes before the search.
    askedIds.push_back(owned.ToUtf8());
    ComPtr<FakeSession> session;
    // The key is the device's id text, so a session stored under "BluetoothLE#4660" is found only
    // by that exact string. Without a match session stays null and the operation completes with
    // null.
    if (auto found = sessions.find(owned.ToUtf8()); found != sessions.end())
      session = found->second;
    return StartOperation(runtime_, operation, lookup,
                          [session, opened = onOpened, id = owned.ToUtf8()](auto& done) {
                            // Runs before Complete, so a test can change the session or the device
                            // just before the caller receives it. It is skipped for an unknown id.
                            // The callback was copied when the operation started, so setting
                            // onOpened later does not reach this one.
                            if (session && opened) opened(id);
                            done.Complete(session.Get());
                          });
  }
  std::map<std::string, ComPtr<FakeSession>> sessions;
  std::function<void(const std::string& deviceId)> onOpened;  // before the session is handed out
  std::vector<std::string> askedIds;
  Outcome lookup;

 protected:
  void OnFinalRelease() override { sessions.clear(); }

 private:
  FakeRuntime& runtime_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
