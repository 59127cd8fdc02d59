#include "link/open_gatt_link.h"

#include <memory>

#include "console/status_title.h"
#include "link/client_to_gadget.h"
#include "link/gadget_to_client.h"
#include "link/handler_gate.h"

namespace quorvane::ble {

namespace {

// A session keeps the link up between writes and tells the negotiated PDU size; the link works
// without one, so any failure here only leaves the session empty.
// The session goes into gattLink as soon as it exists, so that a failure after it still closes
// it on release.
void OpenSession(LinkContext& link, BluetoothLEDevice& device, GattLink& gattLink) {
  try {
    std::string deviceId = device.BluetoothDeviceId();
    gattLink.Session = link.Ble.GattSessionFromDeviceIdAsync(deviceId);
    if (gattLink.Session) gattLink.Session->SetMaintainConnection(true);
  } catch (const PlatformError&) {
    // Dropped unclosed: a session that failed here may not have a link to end.
    gattLink.Session.reset();
  }
}

std::shared_ptr<GattCharacteristic> FirstOf(const GattCharacteristicsResult& result) {
  return result.Characteristics.empty() ? nullptr : result.Characteristics.front();
}

}  // namespace

bool OpenGattLink(LinkContext& link, BluetoothLEDevice& device, const std::string& chosenName,
                  GattLink& gattLink) {
  Console& console = link.UserConsole;
  OpenSession(link, device, gattLink);
  std::shared_ptr<GattSession> session = gattLink.Session;

  GattDeviceServicesResult services =
      device.GetGattServicesForUuidAsync(UartServiceUuid, BluetoothCacheMode::Uncached);
  if (services.Status != GattCommunicationStatus::Success || services.Services.empty() ||
      !services.Services.front()) {
    console.Err("[!] Failed to discover GATT service 6E400001.\n");
    return false;
  }
  std::shared_ptr<GattDeviceService> service = services.Services.front();

  // One characteristic object serves both directions: the writes once the link is published,
  // the subscription before that, so the two never run at once on it.
  std::shared_ptr<GattCharacteristic> characteristic =
      FirstOf(service->GetCharacteristicsForUuidAsync(UartCharacteristicUuid,
                                                      BluetoothCacheMode::Uncached));
  if (!characteristic) {
    console.Err("[!] Target BLE Characteristic 6E400002 not found.\n");
    return false;
  }
  gattLink.NotifyCharacteristic = characteristic;

  characteristic->SetProtectionLevel(GattProtectionLevel::EncryptionAndAuthenticationRequired);

  // The registration ends when the link objects are released. While it lasts, the client
  // channel may hold a notification's bytes back for the rest of a run; removing it sends what
  // is held, since the handler then misses the call that ends the run.
  auto gate = std::make_shared<HandlerGate>();
  auto notifications = std::make_shared<EventRegistration>(GatedRegistration(
      gate, characteristic->AddValueChanged(
                [&link, gate](std::span<const uint8_t> value, bool moreFollow) {
                  gate->Run([&] { OnGadgetNotification(link, value, moreFollow); });
                })));
  link.Client.AllowHolding(true);
  gattLink.ValueChanged = EventRegistration([notifications, &client = link.Client] {
    notifications->Reset();
    client.AllowHolding(false);
  });

  GattCommunicationStatus cccd =
      characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
          GattClientCharacteristicConfigurationDescriptorValue::Notify);
  if (cccd != GattCommunicationStatus::Success) {
    console.Err("[!] Failed to enable BLE notifications (CCCD status: " +
                std::to_string(static_cast<int32_t>(cccd)) + ").\n");
    return false;
  }

  // Everything the write path, the title and the beacon read is published in one step.
  auto ready = std::make_shared<LinkSnapshot>();
  ready->GattSession = session;
  ready->WriteCharacteristic = characteristic;
  ready->GadgetWriteOption = WriteOptionOf(*characteristic);
  ready->ConnectedGadgetName = chosenName;
  PublishLink(link.State, std::move(ready));
  UpdateStatusTitle(link.State, console, link.Stop);

  uint16_t maxPduSize = session ? session->MaxPduSize() : DefaultMaxPduSize;
  // Reads from the client are sized to whole writes from the first one on this link.
  link.State.GadgetChunkSize.store(ChunkSizeFor(maxPduSize));
  console.Out("[+] BLE Encrypted & Ready (Max PDU: " + std::to_string(maxPduSize) + " bytes).\n");
  return true;
}

GattWriteOption WriteOptionOf(GattCharacteristic& characteristic) {
  return (characteristic.CharacteristicProperties() &
          GattCharacteristicProperties::WriteWithoutResponse) != 0
             ? GattWriteOption::WriteWithoutResponse
             : GattWriteOption::WriteWithResponse;
}

}  // namespace quorvane::ble
