#pragma once

// A private D-Bus bus with the mock BlueZ on it, for tests of the BlueZ backend. Runs
// bluez_env.py (dbus-daemon + mock), points DBUS_SYSTEM_BUS_ADDRESS at that bus and speaks to
// the mock's control interface over a connection of its own. Everything is bounded in time.

#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble/bluez/bluez_platform.h"

namespace quorvane::ble::bluez::testing {

using Options = std::map<std::string, sdbus::Variant>;

struct RecordedWrite {
  std::vector<uint8_t> Bytes;
  std::string Type;  // "command" or "request"
};

class MockBluez {
 public:
  // scenarioJson as mock_bluez.py documents it.
  explicit MockBluez(const std::string& scenarioJson);
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  const std::string& Address() const { return address_; }

  // org.bluez leaves the bus (kill: as in a crash) and comes back with the scenario's state.
  void StopBluez(bool kill = false);
  void StartBluez();

  std::string AddGadget(const std::string& address, const Options& options);
  void SetGadget(const std::string& address, const Options& options);
  void Advertise(const std::string& address, const Options& props);
  void DropLink(const std::string& address);
  // bluetoothd closes the acquired notification socket; the link stays up.
  void HangUpNotify(const std::string& address);
  void RemoveGadgetDevice(const std::string& address);
  bool Notify(const std::string& address, const std::vector<uint8_t>& value);
  // The gadget sends data in notifications of chunk bytes, as fast as it can.
  void NotifyBurst(const std::string& address, const std::vector<uint8_t>& data, uint16_t chunk);
  std::vector<RecordedWrite> Writes(const std::string& address);
  std::map<std::string, sdbus::Variant> GadgetState(const std::string& address);
  void SetAdapterPowered(const std::string& adapter, bool powered);
  // The clients' calls the mock saw: method name and its arguments as text.
  std::vector<std::pair<std::string, std::string>> Calls();
  void ForgetCalls();

  // A second client on the bus: keeps discovery running whatever the backend does.
  void StartOtherClientDiscovery();
  // A second client on the bus subscribes to the gadget's notifications with StartNotify.
  void StartOtherClientNotify(const std::string& address);
  void StopOtherClientNotify(const std::string& address);
  // Another program's agent, registered by another client and made the default one; it refuses
  // every request (recorded as "OtherAgent" calls). Returns that client's bus name.
  std::string StartOtherAgent();
  // The default agent's owner and path, empty when there is none.
  std::pair<std::string, std::string> DefaultAgent();

 private:
  std::string Command(const std::string& command);
  sdbus::IProxy& Control();

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string address_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> control_;
};

// "C0:FF:EE:00:00:01" -> 0xC0FFEE000001.
uint64_t AddressValue(const std::string& address);

// Time-outs for a backend on the mock: generous, since a loaded machine runs it slowly.
BluezTimeouts TestTimeouts();

}  // namespace quorvane::ble::bluez::testing
