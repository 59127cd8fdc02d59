/*
 * Copies bytes across the IBuffer boundary in both directions, turning failed calls and null
 * results into exceptions.
 */
#include <cstring>
#include <limits>

#include "ble/winrt/runtime/buffers.h"
#include "ble/winrt/runtime/hresult.h"

namespace quorvane::ble::winrt {

ComPtr<abi::IBuffer> MakeBuffer(const ActivationFactorySource& source,
                                std::span<const uint8_t> bytes) {
  // WriteBytes takes a 32-bit count; without this check a span of 2^32 + 5 bytes would be cast to
  // 5 and cut short.
  if (bytes.size() > std::numeric_limits<UINT32>::max()) ThrowHresult(E_INVALIDARG);
  auto writer = ActivateInstance<abi::IDataWriter>(source, DataWriterClass);
  // WriteBytes only reads the bytes; the ABI declares them without const.
  Check(writer->WriteBytes(static_cast<UINT32>(bytes.size()), const_cast<BYTE*>(bytes.data())));
  ComPtr<abi::IBuffer> buffer;
  Check(writer->DetachBuffer(buffer.Put()));
  if (!buffer) ThrowHresult(E_POINTER);
  return buffer;
}

std::vector<uint8_t> ReadBuffer(const ActivationFactorySource& source, abi::IBuffer* buffer) {
  if (buffer == nullptr) ThrowHresult(E_POINTER);
  // Holds a reference of its own until return; the caller's stays untouched.
  ComPtr<abi::IBuffer> owned(buffer);
  if (auto access = owned.TryAs<abi::IBufferByteAccess>()) {
    UINT32 length = 0;
    Check(buffer->get_Length(&length));
    std::vector<uint8_t> bytes(length);
    // Leaves before the data pointer is requested, so a null pointer below is an error only when
    // there are bytes to copy.
    if (length == 0) return bytes;
    BYTE* data = nullptr;
    Check(access->Buffer(&data));
    if (data == nullptr) ThrowHresult(E_POINTER);
    std::memcpy(bytes.data(), data, length);
    return bytes;
  }
  auto statics = GetActivationFactory<abi::IDataReaderStatics>(source, DataReaderClass);
  ComPtr<abi::IDataReader> reader;
  Check(statics->FromBuffer(buffer, reader.Put()));
  if (!reader) ThrowHresult(E_POINTER);
  UINT32 length = 0;
  // Nothing has been read from the new reader yet, so the unconsumed length is the whole buffer.
  Check(reader->get_UnconsumedBufferLength(&length));
  std::vector<uint8_t> bytes(length);
  if (length > 0) Check(reader->ReadBytes(length, bytes.data()));
  return bytes;
}

}  // namespace quorvane::ble::winrt
