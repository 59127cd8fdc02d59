/*
 * Keeps bytes in plain vectors behind the WinRT stream interfaces, so that tests can follow data
 * in both directions. Outgoing bytes gather in the writer and leave it as a buffer when detached;
 * incoming bytes are taken from a buffer through its raw pointer or by a reader made from it. The
 * reader factory here and the GATT characteristic's write both cast the buffer they get to
 * FakeBuffer without checking, so no other IBuffer may be passed to them.
 */
#pragma once

// Windows only: fakes of the Windows.Storage.Streams byte buffers, writer and reader.

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "ble/winrt/abi/storage_streams.h"
#include "ble/winrt/fake_support.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeBuffer final : public FakeCom<abi::IBuffer, abi::IBufferByteAccess> {
 public:
  FakeBuffer(std::vector<uint8_t> bytes, bool byteAccess)
      : bytes_(std::move(bytes)), byteAccess_(byteAccess) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // With byteAccess_ false the buffer denies having the raw pointer interface, which leaves a
    // caller the reader route. The out pointer is nulled first, as COM asks of a failed
    // QueryInterface.
    if (!byteAccess_ && IsEqualGUID(iid, InterfaceIdOf<abi::IBufferByteAccess>())) {
      if (object != nullptr) *object = nullptr;
      return E_NOINTERFACE;
    }
    return FakeCom::QueryInterface(iid, object);
  }
  // Capacity equals length because the vector keeps its size after construction.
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
    // The pointer leads into bytes_ itself, so it is good only while this buffer lives.
    return S_OK;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool byteAccess_;
};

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
    // A null pointer is accepted with a count of zero, where the insert below adds nothing.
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
    // The exchange leaves bytes_ empty, so the writer can be used again: writing 2 bytes,
    // detaching, then writing 3 gives buffers of 2 and 3 bytes, not 2 and 5.
    return OutObject(runtime_.Make<FakeBuffer>(std::exchange(bytes_, {}), true), buffer);
  }

 private:
  FakeRuntime& runtime_;
  std::vector<uint8_t> bytes_;
};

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
    // The subtraction cannot wrap, since read_ never passes the size. With 5 bytes and 3 of them
    // read, asking for 3 fails as 3 > 2, and read_ stays at 3, so the last 2 can still be read.
    if (count > bytes_.size() - read_) return Bounds;
    if (count > 0) std::memcpy(value, bytes_.data() + read_, count);
    read_ += count;
    return S_OK;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t read_ = 0;
};

class FakeDataReaderStatics final : public FakeCom<abi::IDataReaderStatics> {
 public:
  explicit FakeDataReaderStatics(FakeRuntime& runtime) : runtime_(runtime) {}
  HRESULT STDMETHODCALLTYPE FromBuffer(abi::IBuffer* buffer, abi::IDataReader** reader) override {
    if (buffer == nullptr) return E_INVALIDARG;
    readers.fetch_add(1);
    // The cast reaches Bytes() without QueryInterface, so a buffer that denies raw access can
    // still be read this way. The reader gets its own copy of the bytes and starts at the first.
    return OutObject(runtime_.Make<FakeDataReader>(static_cast<FakeBuffer*>(buffer)->Bytes()),
                     reader);
  }
  std::atomic<int> readers{0};

 private:
  FakeRuntime& runtime_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
