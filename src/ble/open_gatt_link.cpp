#include "ble/open_gatt_link.h"

#include "ble/client_to_gadget.h"
#include "ble/gadget_to_client.h"
#include "console/status_title.h"

namespace quorvane::ble {

namespace {

// A session keeps the link up between writes and tells the negotiated PDU size; the link works
// without one, so any failure here only leaves the session empty.
std::shared_ptr<GattSession> OpenSession(LinkContext& link, BluetoothLEDevice& device) {
  std::shared_ptr<GattSession> session;
  try {
    std::string deviceId = device.BluetoothDeviceId();
    session = link.Ble.GattSessionFromDeviceIdAsync(deviceId);
    {
      // LinkReady is false here, so no writer reads the session yet; the lock keeps the store
      // ordered with the write path's locked reads all the same.
      std::lock_guard lock(link.State.GattLinkLock);
      link.State.GattSession = session;
    }
    if (session) session->SetMaintainConnection(true);
  } catch (const PlatformError&) {
    session.reset();
    std::lock_guard lock(link.State.GattLinkLock);
    link.State.GattSession.reset();
  }
  return session;
}

std::shared_ptr<GattCharacteristic> FirstOf(const GattCharacteristicsResult& result) {
  return result.Characteristics.empty() ? nullptr : result.Characteristics.front();
}

}  // namespace

bool OpenGattLink(LinkContext& link, BluetoothLEDevice& device, const std::string& chosenName,
                  std::shared_ptr<GattCharacteristic>& notifyCharacteristic) {
  Console& console = link.UserConsole;
  std::shared_ptr<GattSession> session = OpenSession(link, device);

  GattDeviceServicesResult services =
      device.GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  if (services.Status != GattCommunicationStatus::Success || services.Services.empty() ||
      !services.Services.front()) {
    console.Err("[!] Failed to discover GATT service 6E400001.\n");
    return false;
  }
  std::shared_ptr<GattDeviceService> service = services.Services.front();

  // The same characteristic serves both directions; both lookups finish before either is used.
  GattCharacteristicsResult forWriting =
      service->GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached);
  GattCharacteristicsResult forNotifying =
      service->GetCharacteristicsForUuidAsync(UartCharacteristicUuid, BluetoothCacheMode::Uncached);
  std::shared_ptr<GattCharacteristic> writeCharacteristic = FirstOf(forWriting);
  std::shared_ptr<GattCharacteristic> notify =
      writeCharacteristic ? FirstOf(forNotifying) : nullptr;
  if (!writeCharacteristic || !notify) {
    console.Err("[!] Target BLE Characteristic 6E400002 not found.\n");
    return false;
  }
  notifyCharacteristic = notify;

  writeCharacteristic->SetProtectionLevel(GattProtectionLevel::EncryptionAndAuthenticationRequired);
  notify->SetProtectionLevel(GattProtectionLevel::EncryptionAndAuthenticationRequired);

  // The registration ends when the link objects are released.
  notify->AddValueChanged(
      [&link](std::span<const uint8_t> value) { OnGadgetNotification(link, value); });

  GattCommunicationStatus cccd = notify->WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue::Notify);
  if (cccd != GattCommunicationStatus::Success) {
    console.Err("[!] Failed to enable BLE notifications (CCCD status: " +
                std::to_string(static_cast<int32_t>(cccd)) + ").\n");
    return false;
  }

  int32_t writeOption = (writeCharacteristic->CharacteristicProperties() &
                         GattCharacteristicProperties::WriteWithoutResponse) != 0
                            ? 1
                            : 0;

  {
    // Everything the write path and the title read is published in one step, LinkReady last.
    std::lock_guard lock(link.State.GattLinkLock);
    link.State.WriteCharacteristic = writeCharacteristic;
    link.State.GadgetWriteOption = writeOption;
    link.State.ConnectedGadgetName = chosenName;
    link.State.LinkReady.exchange(true);
  }
  UpdateStatusTitle(link.State, console);

  uint16_t maxPduSize = session ? session->MaxPduSize() : DefaultMaxPduSize;
  // Reads from the client are sized to whole writes from the first one on this link.
  link.State.GadgetChunkSize.store(ChunkSizeFor(maxPduSize));
  console.Out("[+] BLE Encrypted & Ready (Max PDU: " + std::to_string(maxPduSize) + " bytes).\n");
  return true;
}

}  // namespace quorvane::ble
