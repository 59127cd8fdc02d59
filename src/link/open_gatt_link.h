#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/gatt_link.h"
#include "link/link_context.h"

namespace quorvane::ble {

// The PDU size shown when no GATT session could be had: the smallest ATT MTU.
inline constexpr uint16_t DefaultMaxPduSize = 23;

// Last phase of a connection attempt, on the link supervisor's thread: opens a GATT session
// (best effort), finds the UART service and its characteristic (one object, used for writing and
// for notifications), demands an encrypted and authenticated link, subscribes to the
// notifications and publishes the link as ready. Returns false when the service, the
// characteristic or the subscription fails (reported on standard error); platform errors outside
// the session step leave the call. The session, the notify characteristic and the notification
// handler go into gattLink as soon as they exist and are not cleared on failure (the
// supervisor's release takes them down).
bool OpenGattLink(LinkContext& link, BluetoothLEDevice& device, const std::string& chosenName,
                  GattLink& gattLink);

// The write option a characteristic takes: without response where it offers that, else with.
GattWriteOption WriteOptionOf(GattCharacteristic& characteristic);

}  // namespace quorvane::ble
