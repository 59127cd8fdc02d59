#pragma once

// Windows only: bytes into and out of Windows.Storage.Streams buffers (IBuffer). A write's
// buffer is made by a DataWriter (WriteBytes, DetachBuffer); a notification's buffer is read
// through its IBufferByteAccess where it offers one, else through a DataReader.

#include <cstdint>
#include <span>
#include <vector>

#include "ble/winrt/abi/storage_streams.h"
#include "ble/winrt/runtime/activation.h"
#include "ble/winrt/runtime/com_ptr.h"

namespace quorvane::ble::winrt {

inline constexpr char DataWriterClass[] = "Windows.Storage.Streams.DataWriter";
inline constexpr char DataReaderClass[] = "Windows.Storage.Streams.DataReader";

// A new buffer holding a copy of the bytes; PlatformError when the runtime cannot make it.
ComPtr<abi::IBuffer> MakeBuffer(const ActivationFactorySource& source,
                                std::span<const uint8_t> bytes);

// A copy of the buffer's bytes (its Length of them); PlatformError when they cannot be read.
std::vector<uint8_t> ReadBuffer(const ActivationFactorySource& source, abi::IBuffer* buffer);

}  // namespace quorvane::ble::winrt
