/*
 * Carries byte data across the ABI as buffer objects. For sending, bytes go into an IDataWriter
 * and DetachBuffer hands them over as an IBuffer; for receiving, IDataReaderStatics wraps an
 * IBuffer in an IDataReader, or IBufferByteAccess exposes its memory directly. These are pure
 * layouts without bodies, so method order and parameter sizes form the contract with the system.
 */
#pragma once

// Windows.Storage.Streams: byte buffers and the reader and writer over them (see foundation.h
// for what these ABI headers are).

#include "ble/winrt/abi/foundation.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::abi {

// Length counts the valid bytes and can be smaller than Capacity: with Capacity 512 and Length 20,
// 20 bytes are there to read.
struct IBuffer : IInspectable {
  static constexpr Guid Iid = iids::IBuffer;
  virtual HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) = 0;
};

// COM (not WinRT) access to a buffer's bytes: derives from IUnknown only.
struct IBufferByteAccess : IUnknown {
  // With IUnknown's three slots alone before it, Buffer sits at index 3; an IInspectable base
  // would move it to 6. The pointer it returns carries neither length nor ownership: take the size
  // from get_Length and keep the buffer referenced while using the memory.
  static constexpr Guid Iid = iids::IBufferByteAccess;
  virtual HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) = 0;
};

struct IDataReader : IInspectable {
  static constexpr Guid Iid = iids::IDataReader;
  virtual HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InputStreamOptions(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_InputStreamOptions(UINT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadByte(BYTE* value) = 0;
  // The caller provides room for count bytes. Reading consumes them, so get_UnconsumedBufferLength
  // gives the full size when asked before the first read. Ending the declaration here is harmless,
  // as a missing tail shifts no earlier slot.
  virtual HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 count, BYTE* value) = 0;
};

struct IDataReaderStatics : IInspectable {
  static constexpr Guid Iid = iids::IDataReaderStatics;
  virtual HRESULT STDMETHODCALLTYPE FromBuffer(IBuffer* buffer, IDataReader** reader) = 0;
};

// Activated with RoActivateInstance (Windows.Storage.Streams.DataWriter), then WriteBytes and
// DetachBuffer; the slots between are declared for their position only.
struct IDataWriter : IInspectable {
  static constexpr Guid Iid = iids::IDataWriter;
  virtual HRESULT STDMETHODCALLTYPE get_UnstoredBufferLength(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteByte(BYTE value) = 0;
  // Slot 12 counting from 0: six inherited, then six above.
  virtual HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 count, BYTE* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteBuffer(IBuffer* buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteBufferRange(IBuffer* buffer, UINT32 start,
                                                     UINT32 count) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteBoolean(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteGuid(GUID value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteInt16(INT16 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteInt32(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteInt64(INT64 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteUInt16(UINT16 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteUInt32(UINT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteUInt64(UINT64 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSingle(FLOAT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteDouble(DOUBLE value) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteDateTime(INT64 value) = 0;  // DateTime: one INT64
  virtual HRESULT STDMETHODCALLTYPE WriteTimeSpan(INT64 value) = 0;  // TimeSpan: one INT64
  virtual HRESULT STDMETHODCALLTYPE WriteString(HSTRING value, UINT32* codeUnitCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE MeasureString(HSTRING value, UINT32* codeUnitCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE StoreAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE FlushAsync(IInspectable** operation) = 0;
  // Slot 31: six inherited and twenty-five declared above, so dropping or reordering one would
  // make this call land on a different method. The caller receives a reference to release.
  virtual HRESULT STDMETHODCALLTYPE DetachBuffer(IBuffer** buffer) = 0;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop
