/*
 * Starts a Python child process that hosts a private bus, and drives it over two channels. Lines
 * on the child's stdin and stdout start and stop the mock service, each command answered by one
 * line; all other requests are D-Bus calls on connection_, most of them through the cached proxy
 * from Control(). The constructor must have read the bus address before either channel is of use.
 * Failures on the pipes surface as std::runtime_error, those on the bus as sdbus::Error.
 */
#include "ble/bluez/mock_bluez_env.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quorvane::ble::bluez::testing {

namespace {

// Bounds the wait for one whole line, at start-up as well as for each command.
constexpr int ReplyTimeoutMs = 20000;

// Reads a byte at a time, so nothing past the newline is taken from the pipe and no buffer has to
// survive between calls. The newline is not returned.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  // Fixed once for the line: a child that trickles out bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) throw std::runtime_error("bluez_env.py did not answer in time");
    pollfd p{fd, POLLIN, 0};
    // A time-out and an interrupted poll both go round again; the check of the time left ends the
    // loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    // Zero means the child has closed its output, usually by exiting; what it wrote of the line
    // goes into the message.
    if (n <= 0) throw std::runtime_error("bluez_env.py ended: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

uint64_t AddressValue(const std::string& address) {
  uint64_t value = 0;
  for (char c : address) {
    if (c == ':') continue;
    // Shifts in one hex digit at a time: "C0" gives 12, then 12 * 16 + 0 = 192. std::stoi throws
    // on a character that is no hex digit.
    value = value * 16 + static_cast<uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
  }
  return value;
}

MockBluez::MockBluez(const std::string& scenarioJson) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept a copy of the write end of its own stdin, it would never see end of input
  // when the destructor closes ours.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = std::string(QUORVANE_BLUEZ_TEST_DIR) + "/bluez_env.py";
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(scenarioJson.c_str()), nullptr};
  // The result is the error number itself, not -1 with errno; it is tested only after this process
  // has closed the child's pipe ends.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With this copy open, ReadLine would wait out its time instead of seeing end of file when the
  // child dies.
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start bluez_env.py");
  std::string line = ReadLine(fromChild_, ReplyTimeoutMs);
  // The first line must begin with "address ", eight characters, hence the substr(8) that keeps
  // the rest.
  if (line.rfind("address ", 0) != 0) throw std::runtime_error("bluez_env.py: " + line);
  address_ = line.substr(8);
  // This changes the whole process: system bus connections opened from here on reach the mock, so
  // a test creates MockBluez before its backend connects.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
}

// The proxy goes before the connection it was made on. The child then gets up to 100 waits of 100
// ms, about ten seconds, to end by itself before it is killed.
MockBluez::~MockBluez() {
  control_.reset();
  connection_.reset();
  if (toChild_ >= 0) close(toChild_);  // end of input ends the environment
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      // With WNOHANG the result is 0 while the child still runs; its pid means it has ended and
      // been reaped.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the killed child, so no zombie is left behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  if (fromChild_ >= 0) close(fromChild_);
}

// Sends one line and waits for its one reply, which keeps the two sides in step. Any reply but
// "ok" is thrown as the error text.
std::string MockBluez::Command(const std::string& command) {
  std::string text = command + "\n";
  if (write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot talk to bluez_env.py");
  }
  std::string reply = ReadLine(fromChild_, ReplyTimeoutMs);
  if (reply != "ok") throw std::runtime_error(command + ": " + reply);
  return reply;
}

void MockBluez::StopBluez(bool kill) {
  // The proxy to the departing service is dropped; Control() makes a fresh one at the next call.
  control_.reset();
  Command(kill ? "kill-bluez" : "stop-bluez");
}

void MockBluez::StartBluez() {
  Command("start-bluez");
}

// The reference holds only until StopBluez or the destructor resets the proxy, so callers use it
// at once.
sdbus::IProxy& MockBluez::Control() {
  if (!control_) control_ = sdbus::createProxy(*connection_, "org.bluez", "/");
  return *control_;
}

std::string MockBluez::AddGadget(const std::string& address, const Options& options) {
  std::string path;
  Control()
      .callMethod("AddGadget")
      .onInterface("org.bluez.Mock")
      .withArguments(address, options)
      .storeResultsTo(path);
  return path;
}

void MockBluez::SetGadget(const std::string& address, const Options& options) {
  // Without storeResultsTo, sdbus-c++ sends the call when the temporary invoker dies at the end of
  // the statement; it still waits for the reply and throws on an error.
  Control().callMethod("SetGadget").onInterface("org.bluez.Mock").withArguments(address, options);
}

void MockBluez::Advertise(const std::string& address, const Options& props) {
  Control().callMethod("Advertise").onInterface("org.bluez.Mock").withArguments(address, props);
}

void MockBluez::DropLink(const std::string& address) {
  Control().callMethod("DropLink").onInterface("org.bluez.Mock").withArguments(address);
}

void MockBluez::HangUpNotify(const std::string& address) {
  Control().callMethod("HangUpNotify").onInterface("org.bluez.Mock").withArguments(address);
}

void MockBluez::RemoveGadgetDevice(const std::string& address) {
  Control().callMethod("RemoveGadgetDevice").onInterface("org.bluez.Mock").withArguments(address);
}

bool MockBluez::Notify(const std::string& address, const std::vector<uint8_t>& value) {
  bool sent = false;
  Control()
      .callMethod("Notify")
      .onInterface("org.bluez.Mock")
      .withArguments(address, value)
      .storeResultsTo(sent);
  return sent;
}

void MockBluez::NotifyBurst(const std::string& address, const std::vector<uint8_t>& data,
                            uint16_t chunk) {
  // Receives the count in the reply, which is then dropped.
  uint32_t sent = 0;
  Control()
      .callMethod("NotifyBurst")
      .onInterface("org.bluez.Mock")
      .withArguments(address, data, chunk)
      .storeResultsTo(sent);
}

std::vector<RecordedWrite> MockBluez::Writes(const std::string& address) {
  // Each entry is a D-Bus struct of bytes and type, copied below into RecordedWrite in that order.
  std::vector<sdbus::Struct<std::vector<uint8_t>, std::string>> raw;
  Control()
      .callMethod("GetWrites")
      .onInterface("org.bluez.Mock")
      .withArguments(address)
      .storeResultsTo(raw);
  std::vector<RecordedWrite> writes;
  for (auto& entry : raw) writes.push_back({std::get<0>(entry), std::get<1>(entry)});
  return writes;
}

std::map<std::string, sdbus::Variant> MockBluez::GadgetState(const std::string& address) {
  std::map<std::string, sdbus::Variant> state;
  Control()
      .callMethod("GadgetState")
      .onInterface("org.bluez.Mock")
      .withArguments(address)
      .storeResultsTo(state);
  return state;
}

void MockBluez::SetAdapterPowered(const std::string& adapter, bool powered) {
  Control()
      .callMethod("SetAdapterPowered")
      .onInterface("org.bluez.Mock")
      .withArguments(adapter, powered);
}

std::vector<std::pair<std::string, std::string>> MockBluez::Calls() {
  std::vector<sdbus::Struct<std::string, std::string>> raw;
  Control().callMethod("Calls").onInterface("org.bluez.Mock").storeResultsTo(raw);
  std::vector<std::pair<std::string, std::string>> calls;
  for (auto& entry : raw) calls.emplace_back(std::get<0>(entry), std::get<1>(entry));
  return calls;
}

void MockBluez::ForgetCalls() {
  Control().callMethod("ForgetCalls").onInterface("org.bluez.Mock");
}

void MockBluez::StartOtherClientDiscovery() {
  // The local proxy goes on return, but the client the bus sees is connection_, which stays.
  auto adapter = sdbus::createProxy(*connection_, "org.bluez", "/org/bluez/hci0");
  std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))}};
  adapter->callMethod("SetDiscoveryFilter").onInterface("org.bluez.Adapter1").withArguments(filter);
  adapter->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
}

namespace {

// Builds the object path from the address: "C0:FF:EE:00:00:01" becomes dev_C0_FF_EE_00_00_01. The
// adapter, service and characteristic parts are fixed, so it reaches only gadgets under hci0 with
// that layout.
void OtherClientNotify(sdbus::IConnection& connection, const std::string& address,
                       const char* method) {
  std::string device = address;
  std::replace(device.begin(), device.end(), ':', '_');
  auto characteristic = sdbus::createProxy(
      connection, "org.bluez", "/org/bluez/hci0/dev_" + device + "/service000a/char000b");
  characteristic->callMethod(method).onInterface("org.bluez.GattCharacteristic1");
}

}  // namespace

void MockBluez::StartOtherClientNotify(const std::string& address) {
  OtherClientNotify(*connection_, address, "StartNotify");
}

void MockBluez::StopOtherClientNotify(const std::string& address) {
  // Goes out on the same connection as StartNotify, so the bus sees the same client ending its own
  // subscription.
  OtherClientNotify(*connection_, address, "StopNotify");
}

std::string MockBluez::StartOtherAgent() {
  std::string name;
  Control().callMethod("StartOtherAgent").onInterface("org.bluez.Mock").storeResultsTo(name);
  return name;
}

std::pair<std::string, std::string> MockBluez::DefaultAgent() {
  std::string owner, path;
  // Both values come from one reply, so owner and path belong together.
  Control().callMethod("DefaultAgent").onInterface("org.bluez.Mock").storeResultsTo(owner, path);
  return {owner, path};
}

BluezTimeouts TestTimeouts() {
  using namespace std::chrono_literals;
  // Fields not set below keep the defaults of BluezTimeouts.
  BluezTimeouts timeouts;
  timeouts.Call = 10s;
  timeouts.Pair = 20s;
  timeouts.Connect = 10s;
  timeouts.Write = 10s;
  timeouts.Disconnect = 5s;
  return timeouts;
}

}  // namespace quorvane::ble::bluez::testing
