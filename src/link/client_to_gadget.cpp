#include "link/client_to_gadget.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "ble/platform.h"

namespace quorvane::ble {

namespace {

// The smallest ATT MTU; its PDU carries 3 bytes of ATT header, so 20 bytes of value.
constexpr uint16_t MinimumMaxPdu = 23;
constexpr uint16_t AttHeaderSize = 3;
constexpr int32_t DefaultChunkSize = MinimumMaxPdu - AttHeaderSize;
// No attribute value is longer than 512 bytes, whatever the MTU (517 would allow 514).
constexpr int32_t MaximumChunkSize = 512;

void ReportWriteFailure(Console& console, const std::string& text) {
  console.Err("[!] BLE Write failed: " + text + "\n");
}

// Why the gadget did not take a write, for the write-failure line.
std::string GattStatusText(GattCommunicationStatus status) {
  const std::string code = " (GATT status " + std::to_string(static_cast<int32_t>(status)) + ")";
  switch (status) {
    case GattCommunicationStatus::Success:
      return "Success" + code;
    case GattCommunicationStatus::Unreachable:
      return "Gadget unreachable" + code;
    case GattCommunicationStatus::ProtocolError:
      return "GATT protocol error" + code;
    case GattCommunicationStatus::AccessDenied:
      return "Access denied by the gadget" + code;
  }
  return "Unknown GATT status" + code;
}

}  // namespace

int32_t ChunkSizeFor(uint16_t maxPduSize) {
  if (maxPduSize <= MinimumMaxPdu) return DefaultChunkSize;
  return std::min<int32_t>(maxPduSize - AttHeaderSize, MaximumChunkSize);
}

void WriteToGadget(BridgeState& state, Console& console, const uint8_t* bytes, int32_t length) {
  if (length <= 0) return;

  // Snapshot of the link, used for the whole call even if the link changes meanwhile.
  std::shared_ptr<GattCharacteristic> characteristic;
  GattWriteOption option = GattWriteOption::WriteWithoutResponse;
  int32_t chunkSize = DefaultChunkSize;
  std::optional<std::string> snapshotFailure;
  {
    std::shared_ptr<const LinkSnapshot> link = CurrentLink(state);
    if (!state.LinkReady.load() || !link || !link->WriteCharacteristic) return;
    characteristic = link->WriteCharacteristic;
    option = link->GadgetWriteOption;
    if (link->GattSession) {
      try {
        chunkSize = ChunkSizeFor(link->GattSession->MaxPduSize());
      } catch (const PlatformError& error) {
        snapshotFailure = ErrorText(error);
      }
    }
  }
  if (snapshotFailure) {
    ReportWriteFailure(console, *snapshotFailure);
    return;
  }
  state.GadgetChunkSize.store(chunkSize);

  // Chunks go out one by one, each awaited; no lock is held while a write is under way.
  for (int32_t offset = 0; offset < length; offset += chunkSize) {
    const int32_t count = std::min(length - offset, chunkSize);
    GattCommunicationStatus status;
    try {
      status = characteristic->WriteValueWithOptionAsync(
          std::span<const uint8_t>(bytes + offset, static_cast<size_t>(count)), option);
    } catch (const PlatformError& error) {
      ReportWriteFailure(console, ErrorText(error));
      return;
    } catch (const std::exception& error) {
      // Anything else (out of memory) is this call's failure too, not the client service's.
      ReportWriteFailure(console, error.what());
      return;
    }
    // A write the gadget did not take is a failure: the rest of the call would land out of
    // order or not at all.
    if (status != GattCommunicationStatus::Success) {
      ReportWriteFailure(console, GattStatusText(status));
      return;
    }
  }
}

}  // namespace quorvane::ble
