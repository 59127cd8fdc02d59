/*
 * Puts in-memory COM objects where the backend expects the system's, with public fields that a
 * test sets as the script or reads back as the record. Statics objects lead to the adapter, device
 * and session; a device leads to services and characteristics through UUID lookups, and to pairing
 * through its device information. Asynchronous methods pass their configured outcome to
 * StartOperation, which posts the end to the runtime or leaves it open. Events go through
 * FakeEvent members, whose handler results return to the test. Many configuration fields are
 * plain, unsynchronised members, so set them before another thread can use the object.
 */
#pragma once

// Windows only: fakes of the Windows Runtime's Bluetooth LE, GATT, pairing and byte-buffer
// classes that the WinRT backend calls, on the fake runtime (fake_runtime.h): asynchronous
// operations complete on the runtime's completion thread, events are raised from whichever
// thread the test chooses, every object is counted. Only the methods the backend calls do
// anything; the other slots answer E_NOTIMPL. A test configures a fake before the backend uses it.

#include <winstring.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/winrt/abi/advertisement.h"
#include "ble/winrt/abi/bluetooth.h"
#include "ble/winrt/abi/enumeration.h"
#include "ble/winrt/abi/gatt.h"
#include "ble/winrt/abi/storage_streams.h"
#include "ble/winrt/runtime/fake_async_operation.h"
#include "ble/winrt/runtime/fake_event.h"
#include "ble/winrt/runtime/fake_runtime.h"
#include "ble/winrt/runtime/hstring.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A slot the backend never calls.
#define QV_FAKE_UNUSED(name, ...)                        \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
    return E_NOTIMPL;                                    \
  }

namespace quorvane::ble::winrt::fake {

// E_BOUNDS, which older headers lack.
inline constexpr HRESULT kBounds = static_cast<HRESULT>(0x8000000B);

// A new string for an out parameter.
inline HRESULT OutString(const std::string& text, HSTRING* out) {
  if (out == nullptr) return E_POINTER;
  HString owned(text);
  // The duplicate is the caller's own reference to the string, so it stays valid when owned
  // releases its reference on return; the caller has to delete it.
  return WindowsDuplicateString(owned.Get(), out);
}

// A counted reference for an out parameter (null stays null).
template <typename Interface, typename T>
HRESULT OutObject(const ComPtr<T>& object, Interface** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  // The added reference belongs to the caller. It also lets callers pass a temporary ComPtr, as
  // DetachBuffer does: the object survives the temporary.
  if (*out != nullptr) (*out)->AddRef();
  // A null object is still a success here. A getter that has to fail for a missing object must
  // test for it first, as FakeValueChangedArgs does.
  return S_OK;
}

// The object as the IInspectable of its interface Primary, for registration as a class.
template <typename Primary, typename T>
ComPtr<IInspectable> AsInspectable(const ComPtr<T>& object) {
  // A fake with several interfaces can inherit IInspectable through more than one of them, which
  // makes a direct cast ambiguous; going through Primary picks one base.
  return ComPtr<IInspectable>(static_cast<IInspectable*>(static_cast<Primary*>(object.Get())));
}

// What an operation of a fake does: complete, fail with a code, or stay pending until the test
// (or a cancel) ends it.
struct Outcome {
  // Read when the operation starts, and ignored if Pending is set. A success code here means the
  // operation runs its normal finish.
  HRESULT Failure = S_OK;
  // Takes precedence over Failure: nothing is posted, so neither the failure nor the finish
  // callback runs.
  bool Pending = false;
};

// Starts an operation whose end `finish` decides on the completion thread.
template <typename T, typename Finish>
HRESULT StartOperation(FakeRuntime& runtime, abi::IAsyncOperation<T>** out, const Outcome& outcome,
                       Finish finish, ComPtr<FakeAsyncOperation<T>>* pending = nullptr) {
  // With nowhere to put the operation nothing is started, so finish never runs and pending keeps
  // its old value.
  if (out == nullptr) return E_POINTER;
  auto operation = runtime.Make<FakeAsyncOperation<T>>();
  if (outcome.Pending) {
    // Gives the test a handle to end the operation with. A later pending start overwrites it, and
    // a fake that passes no pointer leaves the operation reachable through the caller's reference
    // alone.
    if (pending != nullptr) *pending = operation;
  } else if (FAILED(outcome.Failure)) {
    // The code is copied because outcome refers to a field of the fake, which the test may change
    // before the completion thread gets here.
    runtime.Post([operation, code = outcome.Failure] { operation->Fail(code); });
  } else {
    // The captured reference keeps the operation alive until finish has run, even if the caller
    // releases it at once. The completion thread can run this before the caller has received the
    // operation, so finish must not count on a completion handler being attached yet.
    runtime.Post([operation, finish = std::move(finish)] { finish(*operation.Get()); });
  }
  *out = operation.Detach();
  // A configured failure also returns S_OK here: it reaches the caller through the operation, as a
  // failure of the asynchronous work and not of the call that began it.
  return S_OK;
}

// ---- Windows.Storage.Streams --------------------------------------------------------------------

class FakeBuffer final : public FakeCom<abi::IBuffer, abi::IBufferByteAccess> {
 public:
  // With byteAccess false the buffer denies having IBufferByteAccess, which pushes the backend to
  // read the contents another way, such as through a data reader.
  FakeBuffer(std::vector<uint8_t> bytes, bool byteAccess)
      : bytes_(std::move(bytes)), byteAccess_(byteAccess) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!byteAccess_ && IsEqualGUID(iid, InterfaceIdOf<abi::IBufferByteAccess>())) {
      // COM requires the out pointer to be null when an interface is refused, so a caller that
      // ignores the result does not go on with a stale pointer.
      if (object != nullptr) *object = nullptr;
      return E_NOINTERFACE;
    }
    return FakeCom::QueryInterface(iid, object);
  }
  // Capacity and length are both the size of the vector; there is no spare room to grow into, and
  // put_Length is not implemented.
  HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override {
    *value = static_cast<UINT32>(bytes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override {
    *value = static_cast<UINT32>(bytes_.size());
    return S_OK;
  }
  QV_FAKE_UNUSED(put_Length, UINT32)
  HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override {
    *value = bytes_.data();
    // The pointer goes straight into bytes_ without a copy. It stays valid while the buffer lives,
    // because nothing resizes the vector after construction. For an empty buffer it may be null.
    return S_OK;
  }
  // Lets the other fakes read the contents without COM calls, whatever byteAccess says. The
  // reference is good for the buffer's lifetime; code that needs the bytes longer has to copy
  // them.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool byteAccess_;
};

// Gathers successive writes into one vector and hands them over as a buffer. Writing 2 bytes and
// then 3 gives one buffer of 5 bytes in the order written.
class FakeDataWriter final : public FakeCom<abi::IDataWriter> {
 public:
  explicit FakeDataWriter(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(get_UnstoredBufferLength, UINT32*)
  QV_FAKE_UNUSED(get_UnicodeEncoding, INT32*)
  QV_FAKE_UNUSED(put_UnicodeEncoding, INT32)
  QV_FAKE_UNUSED(get_ByteOrder, INT32*)
  QV_FAKE_UNUSED(put_ByteOrder, INT32)
  QV_FAKE_UNUSED(WriteByte, BYTE)
  HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 count, BYTE* value) override {
    // A null pointer is accepted together with a count of 0, which then appends nothing.
    if (count > 0 && value == nullptr) return E_POINTER;
    bytes_.insert(bytes_.end(), value, value + count);
    return S_OK;
  }
  QV_FAKE_UNUSED(WriteBuffer, abi::IBuffer*)
  QV_FAKE_UNUSED(WriteBufferRange, abi::IBuffer*, UINT32, UINT32)
  QV_FAKE_UNUSED(WriteBoolean, boolean)
  QV_FAKE_UNUSED(WriteGuid, GUID)
  QV_FAKE_UNUSED(WriteInt16, INT16)
  QV_FAKE_UNUSED(WriteInt32, INT32)
  QV_FAKE_UNUSED(WriteInt64, INT64)
  QV_FAKE_UNUSED(WriteUInt16, UINT16)
  QV_FAKE_UNUSED(WriteUInt32, UINT32)
  QV_FAKE_UNUSED(WriteUInt64, UINT64)
  QV_FAKE_UNUSED(WriteSingle, FLOAT)
  QV_FAKE_UNUSED(WriteDouble, DOUBLE)
  QV_FAKE_UNUSED(WriteDateTime, INT64)
  QV_FAKE_UNUSED(WriteTimeSpan, INT64)
  QV_FAKE_UNUSED(WriteString, HSTRING, UINT32*)
  QV_FAKE_UNUSED(MeasureString, HSTRING, UINT32*)
  QV_FAKE_UNUSED(StoreAsync, IInspectable**)
  QV_FAKE_UNUSED(FlushAsync, IInspectable**)
  HRESULT STDMETHODCALLTYPE DetachBuffer(abi::IBuffer** buffer) override {
    // The exchange leaves the writer empty, so bytes written afterwards go into a new buffer and
    // the detached one no longer changes. The buffer is made with byte access on.
    return OutObject(runtime_.Make<FakeBuffer>(std::exchange(bytes_, {}), true), buffer);
  }

 private:
  FakeRuntime& runtime_;
  std::vector<uint8_t> bytes_;
};

// Reads forward through its own copy of the bytes. read_ never passes the end, which keeps the
// unsigned subtraction bytes_.size() - read_ from wrapping.
class FakeDataReader final : public FakeCom<abi::IDataReader> {
 public:
  explicit FakeDataReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32* value) override {
    *value = static_cast<UINT32>(bytes_.size() - read_);
    return S_OK;
  }
  QV_FAKE_UNUSED(get_UnicodeEncoding, INT32*)
  QV_FAKE_UNUSED(put_UnicodeEncoding, INT32)
  QV_FAKE_UNUSED(get_ByteOrder, INT32*)
  QV_FAKE_UNUSED(put_ByteOrder, INT32)
  QV_FAKE_UNUSED(get_InputStreamOptions, UINT32*)
  QV_FAKE_UNUSED(put_InputStreamOptions, UINT32)
  QV_FAKE_UNUSED(ReadByte, BYTE*)
  HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 count, BYTE* value) override {
    // Compares with what is left instead of adding to read_, so a huge count cannot overflow. With
    // 5 bytes and 3 already read, asking for 3 is refused because 2 remain, and the position does
    // not move, so a later read of 2 still works.
    if (count > bytes_.size() - read_) return kBounds;
    // A read of 0 bytes skips the copy, as memcpy must not be given a null pointer even for a
    // length of 0.
    if (count > 0) std::memcpy(value, bytes_.data() + read_, count);
    read_ += count;
    return S_OK;
  }

 private:
  std::vector<uint8_t> bytes_;
  // Index of the next unread byte, between 0 and bytes_.size() inclusive.
  size_t read_ = 0;
};

// Makes readers over buffers and counts them, so a test can tell whether the backend went through
// a reader.
class FakeDataReaderStatics final : public FakeCom<abi::IDataReaderStatics> {
 public:
  explicit FakeDataReaderStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE FromBuffer(abi::IBuffer* buffer, abi::IDataReader** reader) override {
    if (buffer == nullptr) return E_INVALIDARG;
    readers.fetch_add(1);
    // The cast is unchecked: the buffer has to be a FakeBuffer from this header, since another
    // IBuffer implementation would be read as the wrong type. The reader gets a copy of the bytes
    // and does not depend on the buffer afterwards.
    return OutObject(runtime_.Make<FakeDataReader>(static_cast<FakeBuffer*>(buffer)->Bytes()),
                     reader);
  }
  // Counts requests with a non-null buffer; a null one is turned away before this changes.
  std::atomic<int> readers{0};

 private:
  FakeRuntime& runtime_;
};

// A class whose default constructor makes the object `make` gives.
class FakeClassFactory final : public FakeCom<IActivationFactory> {
 public:
  // make is called again for each activation with a valid out pointer, so it decides whether
  // callers get a new object or share one.
  explicit FakeClassFactory(std::function<ComPtr<IInspectable>()> make) : make_(std::move(make)) {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (instance == nullptr) return E_POINTER;
    *instance = make_().Detach();
    // An empty pointer from make is how a test lets construction fail. Otherwise Detach has passed
    // the reference on to the caller.
    return *instance != nullptr ? S_OK : E_FAIL;
  }

 private:
  std::function<ComPtr<IInspectable>()> make_;
};

// ---- Windows.Foundation.Collections
// ----------------------------------------------------------------

class FakeGuidVector final : public FakeCom<abi::IVector<Guid>> {
 public:
  // A fixed list: the methods that would change it are not implemented, so the size and the items
  // stay as given here.
  explicit FakeGuidVector(std::vector<GUID> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, GUID* item) override {
    // An index equal to the size is already out of bounds. With 2 items, 0 and 1 succeed and 2
    // gives kBounds, leaving *item untouched.
    if (index >= items_.size()) return kBounds;
    *item = items_[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  QV_FAKE_UNUSED(GetView, abi::IVectorView<Guid>**)
  QV_FAKE_UNUSED(IndexOf, GUID, UINT32*, boolean*)
  QV_FAKE_UNUSED(SetAt, UINT32, GUID)
  QV_FAKE_UNUSED(InsertAt, UINT32, GUID)
  QV_FAKE_UNUSED(RemoveAt, UINT32)
  QV_FAKE_UNUSED(Append, GUID)
  QV_FAKE_UNUSED(RemoveAtEnd)
  QV_FAKE_UNUSED(Clear)
  QV_FAKE_UNUSED(GetMany, UINT32, UINT32, GUID*, UINT32*)
  QV_FAKE_UNUSED(ReplaceAll, UINT32, GUID*)

 private:
  std::vector<GUID> items_;
};

// T is the runtime class named in the interface and Item is the fake that implements it. The view
// keeps its own vector of references, so later changes to the list it was built from do not show.
template <typename T, typename Item>
class FakeVectorView final : public FakeCom<abi::IVectorView<T>> {
 public:
  using Abi = abi::AbiType<T>;
  explicit FakeVectorView(std::vector<ComPtr<Item>> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Abi* item) override {
    if (index >= items_.size()) return kBounds;
    // Each successful call adds a reference for the caller, who has to release every item it
    // takes.
    return OutObject(items_[index], item);
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  QV_FAKE_UNUSED(IndexOf, Abi, UINT32*, boolean*)
  QV_FAKE_UNUSED(GetMany, UINT32, UINT32, Abi*, UINT32*)

 protected:
  // Gives up the items in this hook and not in the destructor, so their counts drop without
  // waiting for the view's memory to be freed. The other fakes that hold references do the same.
  void OnFinalRelease() override { items_.clear(); }

 private:
  std::vector<ComPtr<Item>> items_;
};

// ---- Windows.Devices.Bluetooth.Advertisement
// ---------------------------------------------------------

class FakeAdvertisement final : public FakeCom<abi::IBluetoothLEAdvertisement> {
 public:
  // The UUID list may be empty or null: an empty one reads as size 0, while a null one makes
  // get_ServiceUuids succeed with a null pointer.
  FakeAdvertisement(std::string name, ComPtr<FakeGuidVector> uuids)
      : name_(std::move(name)), uuids_(std::move(uuids)) {}
  QV_FAKE_UNUSED(get_Flags, IInspectable**)
  QV_FAKE_UNUSED(put_Flags, IInspectable*)
  HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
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

// One advertisement as a handler receives it. The values are fixed at construction, so a handler
// may keep the object and read it later.
class FakeReceivedArgs final : public FakeCom<abi::IBluetoothLEAdvertisementReceivedEventArgs> {
 public:
  FakeReceivedArgs(uint64_t address, int16_t rssi, ComPtr<FakeAdvertisement> advertisement)
      : address_(address), rssi_(rssi), advertisement_(std::move(advertisement)) {}
  HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
    *value = rssi_;
    return S_OK;
  }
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

// Carries the error number of a stop unchanged; no value is checked or translated.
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

// Keeps a scan's state and counters, but the test drives its events: Stop raises nothing, and
// Advertise and StopBySystem do not look at scanning, so events can also be delivered before a
// start or after a stop.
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
    // Stored without a range check, so a test sees exactly what the backend asked for.
    mode = value;
    return S_OK;
  }
  QV_FAKE_UNUSED(get_SignalStrengthFilter, IInspectable**)
  QV_FAKE_UNUSED(put_SignalStrengthFilter, IInspectable*)
  QV_FAKE_UNUSED(get_AdvertisementFilter, IInspectable**)
  QV_FAKE_UNUSED(put_AdvertisementFilter, IInspectable*)
  HRESULT STDMETHODCALLTYPE Start() override {
    // Counted before the failure check, so starts includes attempts that failed.
    starts.fetch_add(1);
    // A failed start leaves scanning as it was and does not call onStart.
    if (FAILED(startFailure)) return startFailure;
    scanning = true;
    // Runs inside Start, on the caller's thread, after scanning is set. If it calls Advertise, the
    // Received handlers run before Start has returned, so they have to be registered beforehand
    // and must cope with a start still in progress.
    if (onStart) onStart(*this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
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
    // The advertisement is wrapped in two layers, as the backend will unwrap it: the event
    // arguments hold the advertisement, which holds the UUID list.
    auto advertisement =
        runtime_.Make<FakeAdvertisement>(name, runtime_.Make<FakeGuidVector>(std::move(uuids)));
    auto args = runtime_.Make<FakeReceivedArgs>(address, rssi, advertisement);
    // The handlers have run by the time this returns, and the test gets their HRESULTs to check.
    return received.Raise(this, args.Get());
  }
  // The system ends the scan with a BluetoothError.
  std::vector<HRESULT> StopBySystem(int32_t error) {
    // Only raises the event; scanning keeps its value, since in this class Start and Stop alone
    // change it.
    auto args = runtime_.Make<FakeStoppedArgs>(error);
    return stopped.Raise(this, args.Get());
  }

  std::atomic<int32_t> mode{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // Any failing code makes Start return it. It is a plain field, unlike the atomic counters, so
  // set it before another thread may call Start.
  HRESULT startFailure = S_OK;
  std::atomic<bool> scanning{false};          // started and not stopped since
  std::function<void(FakeWatcher&)> onStart;  // the gadgets in range, heard when a scan starts
  FakeEvent<types::BluetoothLEAdvertisementWatcher,
            types::BluetoothLEAdvertisementReceivedEventArgs>
      received;
  FakeEvent<types::BluetoothLEAdvertisementWatcher,
            types::BluetoothLEAdvertisementWatcherStoppedEventArgs>
      stopped;

 protected:
  // Drops handlers that were added and not removed, together with whatever they keep alive.
  void OnFinalRelease() override {
    received.Clear();
    stopped.Clear();
  }

 private:
  FakeRuntime& runtime_;
};

// ---- Windows.Devices.Radios and the adapter
// ------------------------------------------------------

class FakeRadio final : public FakeCom<abi::IRadio> {
 public:
  // initial is the state reported until a state change completes. Nothing announces a change,
  // because the StateChanged event is not implemented.
  FakeRadio(FakeRuntime& runtime, int32_t initial) : state(initial), runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE
  SetStateAsync(INT32 value, abi::IAsyncOperation<types::RadioAccessStatus>** operation) override {
    // Recorded when asked, so a request that later fails or stays pending is listed too.
    requested.push_back(value);
    // The state changes on the completion thread, just before the operation completes, so a
    // completion handler already reads the new value. With a failure or a pending outcome it stays
    // as it was. The callback holds a bare this, so the radio has to exist until it has run.
    return StartOperation(runtime_, operation, setState, [this, value](auto& done) {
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
  // No handle is kept for a pending change, so the test can end it only through the operation the
  // caller received.
  Outcome setState;

 private:
  FakeRuntime& runtime_;
};

class FakeAdapter final : public FakeCom<abi::IBluetoothAdapter> {
 public:
  // radio may be null; GetRadioAsync then completes successfully with no radio.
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
    // The default Outcome means this step cannot be made to fail or hang. The callback has its own
    // reference to the radio, so it does not need the adapter to live on.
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
    // The adapter is captured at the time of the call: replacing it while an operation is under
    // way affects later calls only. An empty adapter completes with null and is not an error.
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

// ---- Windows.Devices.Enumeration: pairing ------------------------------------------------------

class FakeDeferral final : public FakeCom<abi::IDeferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    // Counts instead of setting a flag, so a test can tell a deferral completed twice from one
    // completed once. Nothing waits for it.
    completions.fetch_add(1);
    return S_OK;
  }
  std::atomic<int> completions{0};
};

// Records how the handler answered. The ceremony reads the answer as soon as the event has been
// raised, so a handler has to accept before it returns; taking a deferral does not extend that
// time.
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
    // Sets accepted whatever the PIN is; whether the PIN is right is decided later by
    // FakeCustomPairing.
    accepted = true;
    acceptedPin = HString::ToUtf8(pin);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(abi::IDeferral** deferral) override {
    // Created at the first request and shared by later ones, so all completions add up in one
    // object.
    if (!deferral_) deferral_ = runtime_.Make<FakeDeferral>();
    return OutObject(deferral_, deferral);
  }
  // -1 means that no deferral was ever taken, 0 that one was taken but not completed, and 1 that
  // it was completed once.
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
    // Kept for the test to check and not compared with kind: the request is raised with the
    // configured kind even if the backend did not offer to handle it.
    askedKinds = kinds;
    askedLevel = minProtectionLevel;
    // The callback runs only for the normal outcome. If pair is set to fail or stay pending, no
    // pairing request is raised at all, unlike hold, which stops the ceremony after the request.
    const HRESULT started = StartOperation(
        runtime_, operation, pair,
        [this, self = ComPtr<FakeCustomPairing>(this)](auto& done) {
          // kind and pin are read here, on the completion thread, and not when the pairing was
          // asked for. The new request replaces the one of the previous ceremony.
          lastRequest = runtime_.Make<FakePairingRequest>(runtime_, kind, pin);
          // The handlers run to their end inside this call, which is why the answer can be read
          // right after it.
          requestResults = requested.Raise(this, lastRequest.Get());
          if (hold) {  // the gadget does not finish: pending until cancelled
            // Stored before held is set, so a test that has seen held become true can use pending.
            // The callback returns without completing the operation, and the request's answer is
            // left unused.
            pending = ComPtr<FakeAsyncOperation<types::DevicePairingResult>>(&done);
            held = true;
            return;
          }
          int32_t status = 17;
          if (lastRequest->accepted) {
            // Only kind 4 compares PINs. With expectedPin "1234", an answer of "1111" gives 9 and
            // "1234" gives 0; plain Accept leaves acceptedPin empty and so gives 9 as well. For
            // kind 1, accepting is enough for 0.
            status = (kind == 4 && lastRequest->acceptedPin != expectedPin) ? 9 : 0;
          }
          // Called before the operation completes, so a completion handler that asks get_IsPaired
          // already sees the device as paired.
          if (status == 0 && onPaired) onPaired();
          done.Complete(runtime_.Make<FakePairingResult>(status).Get());
        },
        &pending);
    // Set after StartOperation has stored pending, so a test that waits for this flag can use
    // pending at once. With a normal outcome the ceremony may already be over by now.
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

  uint32_t kind = 1;
  std::string pin;          // shown for ConfirmPinMatch
  std::string expectedPin;  // for ProvidePin
  Outcome pair;
  // 0 here and -1 in askedLevel are the values before any pairing was asked for.
  UINT32 askedKinds = 0;
  INT32 askedLevel = -1;
  // Written on the completion thread without a lock, like requestResults, so read both after the
  // operation has ended or held is set.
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

// Holds the paired state and leads to the custom pairing, which sets that state through the
// callback FakeDevice installs.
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
    // Shows that the backend got as far as asking for custom pairing, even if it started none.
    customFetched = true;
    return OutObject(custom_, value);
  }
  // Can be set in advance for a device that is already paired. Atomic because the ceremony sets it
  // on the completion thread while the backend may be reading it on another.
  std::atomic<bool> paired{false};
  bool customFetched = false;

 protected:
  void OnFinalRelease() override { custom_.Reset(); }

 private:
  ComPtr<FakeCustomPairing> custom_;
};

// The step between a device and its pairing object; it has no state of its own.
class FakeDeviceInformation final
    : public FakeCom<abi::IDeviceInformation, abi::IDeviceInformation2> {
 public:
  explicit FakeDeviceInformation(ComPtr<FakePairing> pairing) : pairing_(std::move(pairing)) {}
  QV_FAKE_UNUSED(get_Kind, INT32*)
  HRESULT STDMETHODCALLTYPE get_Pairing(abi::IDeviceInformationPairing** value) override {
    return OutObject(pairing_, value);
  }

 protected:
  void OnFinalRelease() override { pairing_.Reset(); }

 private:
  ComPtr<FakePairing> pairing_;
};

// ---- Windows.Devices.Bluetooth.GenericAttributeProfile
// -------------------------------------------

class FakeValueChangedArgs final : public FakeCom<abi::IGattValueChangedEventArgs> {
 public:
  explicit FakeValueChangedArgs(ComPtr<FakeBuffer> value) : value_(std::move(value)) {}
  HRESULT STDMETHODCALLTYPE get_CharacteristicValue(abi::IBuffer** value) override {
    // OutObject would report success with a null pointer, so this check is what makes a
    // notification without a value fail when it is read.
    if (!value_) return E_FAIL;
    return OutObject(value_, value);
  }

 protected:
  void OnFinalRelease() override { value_.Reset(); }

 private:
  ComPtr<FakeBuffer> value_;
};

// One write as the backend asked for it: a copy of the bytes and the option number unchanged.
struct FakeWrite {
  std::vector<uint8_t> Bytes;
  int32_t Option;
};

// Records writes and descriptor writes and answers them with the configured statuses. The two have
// separate outcomes, so one can fail while the other works.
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
    if (value == nullptr) return E_INVALIDARG;
    {
      // The backend may write on one thread while the test calls Writes on another. The lock
      // covers the list alone and is released before the operation starts.
      std::lock_guard lock(mutex_);
      // The cast requires a FakeBuffer, such as FakeDataWriter gives. The bytes are copied in call
      // order, and the write is listed even if its operation then fails or stays pending.
      writes_.push_back({static_cast<FakeBuffer*>(value)->Bytes(), option});
    }
    // The status is read now, so changing writeStatus afterwards affects the next write and not
    // this one. A status other than 0 still completes the operation; to fail the operation itself,
    // set write.Failure.
    return StartOperation(runtime_, operation, write,
                          [status = writeStatus.load()](auto& done) { done.Complete(status); });
  }
  QV_FAKE_UNUSED(ReadClientCharacteristicConfigurationDescriptorAsync, IInspectable**)
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      INT32 value, abi::IAsyncOperation<types::GattCommunicationStatus>** operation) override {
    // Unlike writes_, this list has no lock, so a test should read it once the call is known to be
    // over.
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
    ComPtr<FakeBuffer> buffer;
    // No value and an empty value differ: an empty vector gives a buffer of length 0 that reads
    // normally, while nullopt leaves the buffer null and get_CharacteristicValue fails.
    if (bytes) buffer = runtime_.Make<FakeBuffer>(std::move(*bytes), byteAccess);
    auto args = runtime_.Make<FakeValueChangedArgs>(buffer);
    // Raised whether or not the backend has written the descriptor, so a test can also send
    // notifications that come too early or too late.
    return valueChanged.Raise(this, args.Get());
  }
  std::vector<FakeWrite> Writes() {
    // Returns a copy made under the lock, which the test can go through while more writes arrive.
    std::lock_guard lock(mutex_);
    return writes_;
  }

  INT32 protectionLevel = 0;
  std::vector<int32_t> descriptorWrites;
  int32_t descriptorStatus = 0;
  Outcome descriptor;
  ComPtr<FakeAsyncOperation<types::GattCommunicationStatus>> pendingDescriptor;
  std::atomic<int32_t> writeStatus{0};
  Outcome write;
  FakeEvent<types::GattCharacteristic, types::GattValueChangedEventArgs> valueChanged;

 protected:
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

// Status and view are independent: a status that reports an error can still come with
// characteristics, and a good one with an empty view.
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

// Answers a UUID lookup from its list of characteristics. FakeDevice in turn finds the service by
// its uuid field, which therefore has to be set before the device is searched.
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
    // Together with askedMode, this keeps the latest lookup only; a second one overwrites it.
    askedUuid = uuid;
    askedMode = cacheMode;
    std::vector<ComPtr<FakeCharacteristic>> matching;
    for (auto& characteristic : characteristics) {
      GUID its{};
      characteristic->get_Uuid(&its);
      // Keeps the order of the list and keeps duplicates: two characteristics with the same UUID
      // are both returned. If none matches, the view is empty and the status is still the
      // configured one.
      if (IsEqualGUID(its, uuid)) matching.push_back(characteristic);
    }
    // The result is built at the time of the call, so changes to characteristics or status while
    // the operation is under way do not reach it.
    auto result = runtime_.Make<FakeCharacteristicsResult>(
        status, runtime_.Make<FakeCharacteristicView>(std::move(matching)));
    return StartOperation(runtime_, operation, lookup,
                          [result](auto& done) { done.Complete(result.Get()); });
  }

  GUID uuid{};
  std::vector<ComPtr<FakeCharacteristic>> characteristics;
  int32_t status = 0;
  Outcome lookup;
  GUID askedUuid{};
  // -1 until a lookup has been made.
  INT32 askedMode = -1;

 protected:
  void OnFinalRelease() override { characteristics.clear(); }

 private:
  FakeRuntime& runtime_;
};

using FakeServiceView = FakeVectorView<types::GattDeviceService, FakeService>;

// The service counterpart of FakeCharacteristicsResult, with the same independence of status and
// view.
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

// Stores the connection request and reports a configured PDU size. Closing only adds to a counter,
// so the object keeps answering and a test can detect a missing or repeated close.
class FakeSession final : public FakeCom<abi::IGattSession, abi::IClosable> {
 public:
  explicit FakeSession(uint16_t maxPduSize) : maxPduSize(maxPduSize) {}
  QV_FAKE_UNUSED(get_DeviceId, abi::IBluetoothDeviceId**)
  QV_FAKE_UNUSED(get_CanMaintainConnection, boolean*)
  HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
    // The ABI's boolean is a byte, so any non-zero value is taken as true; the getter gives it
    // back as exactly 1.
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
    closes.fetch_add(1);
    return S_OK;
  }
  uint16_t maxPduSize;
  bool maintainConnection = false;
  std::atomic<int> closes{0};
};

// ---- Windows.Devices.Bluetooth: the device
// -------------------------------------------------------

class FakeDeviceId final : public FakeCom<abi::IBluetoothDeviceId> {
 public:
  // Accepts any text; it is FakeSessionStatics that decides whether the id leads to a session.
  explicit FakeDeviceId(std::string id) : id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override { return OutString(id_, value); }

 private:
  std::string id_;
};

class FakeDevice final
    : public FakeCom<abi::IBluetoothLEDevice, abi::IBluetoothLEDevice2, abi::IBluetoothLEDevice3,
                     abi::IBluetoothLEDevice4, abi::IClosable> {
 public:
  FakeDevice(FakeRuntime& runtime, uint64_t address, std::string name)
      : runtime_(runtime), address_(address), name_(std::move(name)) {
    // Built from the inside out, since each object takes the next one in its constructor: the
    // information holds the pairing, which holds the custom pairing. The device also keeps the
    // last two for the test to configure.
    custom = runtime.Make<FakeCustomPairing>(runtime);
    pairing = runtime.Make<FakePairing>(custom);
    information_ = runtime.Make<FakeDeviceInformation>(pairing);
    // A bare pointer on purpose: pairing already holds a reference to custom, so a counted
    // reference back would form a cycle and neither count would reach zero.
    custom->onPaired = [paired = pairing.Get()] { paired->paired = true; };  // runtime-owned
  }
  // The address is written in decimal, so address 0x10 gives "BluetoothLE#16". Keys of
  // FakeSessionStatics::sessions have to use this same form.
  std::string Id() const { return "BluetoothLE#" + std::to_string(address_); }

  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override { return OutString(Id(), value); }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override { return OutString(name_, value); }
  QV_FAKE_UNUSED(get_GattServices, IInspectable**)
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* value) override {
    *value = connectionStatus.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  QV_FAKE_UNUSED(GetGattService, GUID, IInspectable**)
  QV_FAKE_UNUSED(add_NameChanged, IUnknown*, EventRegistrationToken*)
  QV_FAKE_UNUSED(remove_NameChanged, EventRegistrationToken)
  QV_FAKE_UNUSED(add_GattServicesChanged, IUnknown*, EventRegistrationToken*)
  QV_FAKE_UNUSED(remove_GattServicesChanged, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(
      abi::TypedEventHandler<types::BluetoothLEDevice, types::Inspectable>* handler,
      EventRegistrationToken* token) override {
    return statusChanged.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    return statusChanged.Remove(token);
  }
  // IBluetoothLEDevice2
  HRESULT STDMETHODCALLTYPE get_DeviceInformation(abi::IDeviceInformation** value) override {
    return OutObject(information_, value);
  }
  // IBluetoothLEDevice3
  QV_FAKE_UNUSED(get_DeviceAccessInformation, IInspectable**)
  QV_FAKE_UNUSED(RequestAccessAsync, IInspectable**)
  QV_FAKE_UNUSED(GetGattServicesAsync, IInspectable**)
  QV_FAKE_UNUSED(GetGattServicesWithCacheModeAsync, INT32, IInspectable**)
  QV_FAKE_UNUSED(GetGattServicesForUuidAsync, GUID, IInspectable**)
  HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID uuid, INT32 cacheMode,
      abi::IAsyncOperation<types::GattDeviceServicesResult>** operation) override {
    askedServiceUuid = uuid;
    askedServiceMode = cacheMode;
    std::vector<ComPtr<FakeService>> matching;
    for (auto& service : services) {
      // Compares the service's public uuid field directly. Services with the same UUID are all
      // returned in list order, and no match gives an empty view with the configured status.
      if (IsEqualGUID(service->uuid, uuid)) matching.push_back(service);
    }
    // A snapshot, as in FakeService: the operation delivers the services and the status of the
    // moment of the call.
    auto result = runtime_.Make<FakeServicesResult>(
        servicesStatus, runtime_.Make<FakeServiceView>(std::move(matching)));
    return StartOperation(runtime_, operation, servicesLookup,
                          [result](auto& done) { done.Complete(result.Get()); });
  }
  // IBluetoothLEDevice4
  HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(abi::IBluetoothDeviceId** value) override {
    // Makes a new id object for each call, so callers should compare the text and not the
    // pointers.
    return OutObject(runtime_.Make<FakeDeviceId>(Id()), value);
  }
  // IClosable
  HRESULT STDMETHODCALLTYPE Close() override {
    // Only counted: closing leaves connectionStatus and the registered handlers alone.
    closes.fetch_add(1);
    return S_OK;
  }

  // The link's state changes to `status` and the event is raised on the calling thread.
  std::vector<HRESULT> ChangeConnectionStatus(int32_t status) {
    // Set before the event, because the event carries no arguments and a handler has to ask
    // get_ConnectionStatus for the new state.
    connectionStatus = status;
    return statusChanged.Raise(this, nullptr);
  }

  ComPtr<FakeCustomPairing> custom;
  ComPtr<FakePairing> pairing;
  std::vector<ComPtr<FakeService>> services;
  int32_t servicesStatus = 0;
  Outcome servicesLookup;
  GUID askedServiceUuid{};
  INT32 askedServiceMode = -1;
  std::atomic<int32_t> connectionStatus{1};
  std::atomic<int> closes{0};
  FakeEvent<types::BluetoothLEDevice, types::Inspectable> statusChanged;

 protected:
  void OnFinalRelease() override {
    // Handlers go first, then the services and the pairing objects, which are released from the
    // outer one inwards.
    statusChanged.Clear();
    services.clear();
    information_.Reset();
    pairing.Reset();
    custom.Reset();
  }

 private:
  FakeRuntime& runtime_;
  uint64_t address_;
  std::string name_;
  ComPtr<FakeDeviceInformation> information_;
};

// Finds devices by address. A test registers them in devices beforehand; the backend gets the
// registered object itself and not a copy.
class FakeDeviceStatics final : public FakeCom<abi::IBluetoothLEDeviceStatics> {
 public:
  explicit FakeDeviceStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  QV_FAKE_UNUSED(FromIdAsync, HSTRING, abi::IAsyncOperation<types::BluetoothLEDevice>**)
  HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(
      UINT64 address, abi::IAsyncOperation<types::BluetoothLEDevice>** operation) override {
    ComPtr<FakeDevice> device;
    // An unknown address leaves device null, and the operation then completes successfully with
    // null. To make the lookup itself fail, set lookup.Failure.
    if (auto found = devices.find(address); found != devices.end()) device = found->second;
    return StartOperation(
        runtime_, operation, lookup, [device](auto& done) { done.Complete(device.Get()); },
        &pending);
  }
  std::map<uint64_t, ComPtr<FakeDevice>> devices;
  Outcome lookup;
  // Set when lookup.Pending holds an operation open. Ending it is up to the test, which also
  // chooses the device to complete it with.
  ComPtr<FakeAsyncOperation<types::BluetoothLEDevice>> pending;

 protected:
  void OnFinalRelease() override {
    devices.clear();
    pending.Reset();
  }

 private:
  FakeRuntime& runtime_;
};

class FakeDeviceIdStatics final : public FakeCom<abi::IBluetoothDeviceIdStatics> {
 public:
  explicit FakeDeviceIdStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE FromId(HSTRING id, abi::IBluetoothDeviceId** value) override {
    // No check that the id belongs to a known device: any text gives an id object, and an unknown
    // one shows up as a null session later.
    return OutObject(runtime_.Make<FakeDeviceId>(HString::ToUtf8(id)), value);
  }

 private:
  FakeRuntime& runtime_;
};

class FakeSessionStatics final : public FakeCom<abi::IGattSessionStatics> {
 public:
  explicit FakeSessionStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(
      abi::IBluetoothDeviceId* id, abi::IAsyncOperation<types::GattSession>** operation) override {
    // Refused before anything is recorded, so askedIds has no entry for such a call.
    if (id == nullptr) return E_INVALIDARG;
    HSTRING text = nullptr;
    id->get_Id(&text);
    // get_Id has given this method its own reference to the string; adopting it lets owned release
    // it without making another duplicate.
    HString owned = HString::Adopt(text);
    // Recorded before the search, so ids without a session are listed too.
    askedIds.push_back(owned.ToUtf8());
    ComPtr<FakeSession> session;
    // The text has to match a key exactly. An unknown id completes with a null session and is not
    // an error.
    if (auto found = sessions.find(owned.ToUtf8()); found != sessions.end())
      session = found->second;
    return StartOperation(runtime_, operation, lookup,
                          [session, opened = onOpened, id = owned.ToUtf8()](auto& done) {
                            // Runs on the completion thread while the backend is still waiting, so
                            // a test can change things, such as the link state, between the
                            // opening of the session and its delivery. It is not called without a
                            // session, nor for a failed or pending lookup.
                            if (session && opened) opened(id);
                            done.Complete(session.Get());
                          });
  }
  // Keyed by the text of the device id, which for a FakeDevice is what its Id method returns.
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

#undef QV_FAKE_UNUSED
#pragma GCC diagnostic pop
