#pragma once

// The Bluetooth LE platform seam: every operation the link code needs, with the values it relies
// on. Each backend (the simulated platform, BlueZ over D-Bus, WinRT on Windows, and "none" for a
// build without Bluetooth) implements these interfaces and defines CreatePlatform; the link code
// includes only this header.
//
// Conventions shared by every backend:
// - Asynchronous operations are blocking calls that return when the operation has completed, on
//   the caller's thread. A failing call, or one that completes failed or cancelled, throws
//   PlatformError.
// - Objects are shared references; dropping the last one releases the object. Close() ends an
//   object's link to the gadget; after Close() returns, none of its handlers starts again.
// - Registering a handler returns an EventRegistration; destroying it removes the handler.
// - Handlers run on platform threads, never on the thread that registered them while it is
//   inside a blocking call of the same object. The pairing handler may block for as long as the
//   user takes to answer; backends run it where blocking stalls nothing else.
// - Whatever a handler throws (PlatformError, std::bad_alloc, any other type) is caught where the
//   backend calls it: it fails that one delivery, prints nothing, never ends the process, and
//   the next delivery runs as usual. Where the platform takes a result code from the handler,
//   the code is the PlatformError's, ErrorCodes::OutOfMemory for std::bad_alloc and
//   ErrorCodes::Fail for anything else. A pairing handler that throws has not accepted the
//   request, which is then refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ble/platform_error.h"
#include "ble/uuid.h"

namespace quorvane::ble {

// One handler's registration on one event. Destroying it, or Reset(), removes the handler: no
// delivery starts after that returns (one under way on another thread may still finish, since
// a pairing handler can be blocked on the user). An empty registration removes nothing.
class [[nodiscard]] EventRegistration {
 public:
  EventRegistration() = default;
  explicit EventRegistration(std::function<void()> remove) : remove_(std::move(remove)) {}
  EventRegistration(EventRegistration&& other) noexcept
      : remove_(std::exchange(other.remove_, nullptr)) {}
  EventRegistration& operator=(EventRegistration&& other) noexcept {
    if (this != &other) {
      Reset();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  EventRegistration(const EventRegistration&) = delete;
  EventRegistration& operator=(const EventRegistration&) = delete;
  ~EventRegistration() { Reset(); }

  // Removes the handler now. A failing removal throws PlatformError; the registration is
  // empty afterwards either way (the handler then ends with its object).
  void Remove() {
    auto remove = std::exchange(remove_, nullptr);
    if (remove) remove();
  }
  // Remove(), ignoring a failure.
  void Reset() noexcept {
    try {
      Remove();
    } catch (...) {
    }
  }
  explicit operator bool() const { return static_cast<bool>(remove_); }

 private:
  std::function<void()> remove_;
};

enum class RadioState : int32_t { Unknown = 0, On = 1, Off = 2, Disabled = 3 };
enum class BluetoothConnectionStatus : int32_t { Disconnected = 0, Connected = 1 };
enum class BluetoothLEScanningMode : int32_t { Passive = 0, Active = 1 };
enum class BluetoothCacheMode : int32_t { Cached = 0, Uncached = 1 };

// Pairing ceremonies, as bits of a mask.
namespace DevicePairingKinds {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t ConfirmOnly = 1;
inline constexpr uint32_t DisplayPin = 2;
inline constexpr uint32_t ProvidePin = 4;
inline constexpr uint32_t ConfirmPinMatch = 8;
}  // namespace DevicePairingKinds

enum class DevicePairingProtectionLevel : int32_t {
  Default = 0,
  None = 1,
  Encryption = 2,
  EncryptionAndAuthentication = 3,
};

// Outcome of a pairing; only Paired and AlreadyPaired are success. Backends may report any of
// the platform's other values (for example AuthenticationFailure 9, Failed 19).
enum class DevicePairingResultStatus : int32_t {
  Paired = 0,
  NotReadyToPair = 1,
  NotPaired = 2,
  AlreadyPaired = 3,
  ConnectionRejected = 4,
  TooManyConnections = 5,
  HardwareFailure = 6,
  AuthenticationTimeout = 7,
  AuthenticationNotAllowed = 8,
  AuthenticationFailure = 9,
  NoSupportedProfiles = 10,
  ProtectionLevelCouldNotBeMet = 11,
  AccessDenied = 12,
  InvalidCeremonyData = 13,
  PairingCanceled = 14,
  OperationAlreadyInProgress = 15,
  RequiredHandlerNotRegistered = 16,
  RejectedByHandler = 17,
  RemoteDeviceHasAssociation = 18,
  Failed = 19,
};

enum class GattCommunicationStatus : int32_t {
  Success = 0,
  Unreachable = 1,
  ProtocolError = 2,
  AccessDenied = 3,
};

// Bits of GattCharacteristic::CharacteristicProperties.
namespace GattCharacteristicProperties {
inline constexpr uint32_t Broadcast = 1;
inline constexpr uint32_t Read = 2;
inline constexpr uint32_t WriteWithoutResponse = 4;
inline constexpr uint32_t Write = 8;
inline constexpr uint32_t Notify = 16;
inline constexpr uint32_t Indicate = 32;
}  // namespace GattCharacteristicProperties

enum class GattWriteOption : int32_t { WriteWithResponse = 0, WriteWithoutResponse = 1 };

enum class GattProtectionLevel : int32_t {
  Plain = 0,
  AuthenticationRequired = 1,
  EncryptionRequired = 2,
  EncryptionAndAuthenticationRequired = 3,
};

enum class GattClientCharacteristicConfigurationDescriptorValue : int32_t {
  None = 0,
  Notify = 1,
  Indicate = 2,
};

class Radio {
 public:
  virtual ~Radio() = default;
  virtual RadioState State() = 0;
  // Asks for the new state and waits for the answer; whether it was granted is not reported.
  virtual void SetState(RadioState state) = 0;
};

class BluetoothAdapter {
 public:
  virtual ~BluetoothAdapter() = default;
  // The adapter's radio, or null when it has none.
  virtual std::shared_ptr<Radio> GetRadio() = 0;
};

// One received advertisement or scan response.
struct AdvertisementReceivedEventArgs {
  std::string LocalName;  // UTF-8; empty when the report carried none
  std::vector<Uuid> ServiceUuids;
  uint64_t BluetoothAddress = 0;  // 48-bit address in the low bits
  int16_t RawSignalStrengthInDBm = 0;
};

using AdvertisementReceivedHandler = std::function<void(const AdvertisementReceivedEventArgs&)>;

class BluetoothLEAdvertisementWatcher {
 public:
  virtual ~BluetoothLEAdvertisementWatcher() = default;
  virtual void SetScanningMode(BluetoothLEScanningMode mode) = 0;
  [[nodiscard]] virtual EventRegistration AddReceived(AdvertisementReceivedHandler handler) = 0;
  virtual void Start() = 0;
  // After Stop() returns, no Received delivery starts any more.
  virtual void Stop() = 0;
};

// The arguments of one pairing request (the ceremony step the platform asks the user for).
class DevicePairingRequestedEventArgs {
 public:
  virtual ~DevicePairingRequestedEventArgs() = default;
  virtual uint32_t PairingKind() = 0;  // one of DevicePairingKinds
  virtual std::string Pin() = 0;       // the PIN to compare, empty when none
  virtual void Accept() = 0;
  virtual void Accept(const std::string& pin) = 0;
  // Ends the ceremony unanswered because nobody can answer it (no console input): the gadget
  // is sent no PIN and no confirmation, and the pairing ends cancelled rather than failed.
  virtual void Cancel() = 0;
  // A request that the handler returns from without Accept or Cancel is refused.
};

using PairingRequestedHandler = std::function<void(DevicePairingRequestedEventArgs&)>;

class DeviceInformationCustomPairing {
 public:
  virtual ~DeviceInformationCustomPairing() = default;
  [[nodiscard]] virtual EventRegistration AddPairingRequested(PairingRequestedHandler handler) = 0;
  // Pairs with the gadget offering the given kinds; blocks until the ceremony has ended.
  virtual DevicePairingResultStatus PairAsync(uint32_t kinds,
                                              DevicePairingProtectionLevel minProtectionLevel) = 0;
};

class GattCharacteristic;
// A notification's value, borrowed for the call. The handler runs on a platform thread, one
// notification at a time per characteristic, in the order the gadget sent them. It is short and
// never waits on anything slow (the link code copies what it keeps and hands the bytes to the
// client without waiting on the client's socket), so a backend may call it straight from the
// thread that receives the notification, with no hand-off to another thread.
// moreFollow is true when the backend already holds the next notification of the same
// characteristic and calls the handler with it right after this call returns; the last one it
// holds comes with false, and so does every notification of a backend that cannot tell. The
// handler may hold work back until a call with false (the link code then sends a run of
// notifications to the client at once). A registration removed in the middle of a run may miss
// the rest of it: the handler's owner finishes held work itself after removing it.
using ValueChangedHandler = std::function<void(std::span<const uint8_t> value, bool moreFollow)>;

class GattCharacteristic {
 public:
  virtual ~GattCharacteristic() = default;
  virtual void SetProtectionLevel(GattProtectionLevel level) = 0;
  virtual uint32_t CharacteristicProperties() = 0;  // bits of GattCharacteristicProperties
  [[nodiscard]] virtual EventRegistration AddValueChanged(ValueChangedHandler handler) = 0;
  virtual GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) = 0;
  // Writes one value and waits until the write has completed.
  virtual GattCommunicationStatus WriteValueWithOptionAsync(std::span<const uint8_t> value,
                                                            GattWriteOption option) = 0;
};

struct GattCharacteristicsResult {
  GattCommunicationStatus Status = GattCommunicationStatus::Success;
  std::vector<std::shared_ptr<GattCharacteristic>> Characteristics;
};

class GattDeviceService {
 public:
  virtual ~GattDeviceService() = default;
  virtual GattCharacteristicsResult GetCharacteristicsForUuidAsync(const Uuid& uuid,
                                                                   BluetoothCacheMode mode) = 0;
};

struct GattDeviceServicesResult {
  GattCommunicationStatus Status = GattCommunicationStatus::Success;
  std::vector<std::shared_ptr<GattDeviceService>> Services;
};

class GattSession {
 public:
  virtual ~GattSession() = default;
  virtual void SetMaintainConnection(bool maintain) = 0;
  virtual uint16_t MaxPduSize() = 0;  // the ATT MTU in bytes
  virtual void Close() = 0;
};

class BluetoothLEDevice;
using ConnectionStatusChangedHandler = std::function<void(BluetoothLEDevice& sender)>;

class BluetoothLEDevice {
 public:
  virtual ~BluetoothLEDevice() = default;
  virtual std::string Name() = 0;  // UTF-8; empty when unknown
  virtual bool IsPaired() = 0;
  virtual std::shared_ptr<DeviceInformationCustomPairing> CustomPairing() = 0;
  virtual std::string BluetoothDeviceId() = 0;
  virtual GattDeviceServicesResult GetGattServicesForUuidAsync(const Uuid& uuid,
                                                               BluetoothCacheMode mode) = 0;
  virtual BluetoothConnectionStatus ConnectionStatus() = 0;
  [[nodiscard]] virtual EventRegistration AddConnectionStatusChanged(
      ConnectionStatusChangedHandler handler) = 0;
  virtual void Close() = 0;
};

// The entry points of the platform (the statics of the platform's classes).
class Platform {
 public:
  virtual ~Platform() = default;
  // The default adapter, or null when the machine has none.
  virtual std::shared_ptr<BluetoothAdapter> GetDefaultAdapterAsync() = 0;
  virtual std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() = 0;
  // The device with that address, or null when the platform knows none.
  virtual std::shared_ptr<BluetoothLEDevice> FromBluetoothAddressAsync(uint64_t address) = 0;
  // A session for the device, or null.
  virtual std::shared_ptr<GattSession> GattSessionFromDeviceIdAsync(
      const std::string& deviceId) = 0;

  // Never blocks. Why the latest GetDefaultAdapterAsync found none when the system's Bluetooth
  // service could not be asked (its bus unreachable or refusing, the service not running or
  // not answering): one sentence that names the cause and what to do, unfiltered. Empty when
  // the service was asked and has no adapter, or the platform cannot tell.
  virtual std::string NoAdapterCause() { return {}; }

  // For the bridge's stop; any thread. Ends the calls that wait on the gadget or the user
  // (pairing, connecting, resolving services) now and makes later ones end at once, with
  // PlatformError (ErrorCodes::Cancelled). Calls that release (Close, Stop, removing a
  // registration) and writes still run, so the link can be taken down in order afterwards.
  virtual void CancelPendingCalls() = 0;
};

}  // namespace quorvane::ble
