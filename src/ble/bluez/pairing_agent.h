#pragma once

// The org.bluez.Agent1 object through which BlueZ asks for passkeys and confirmations while the
// bridge pairs. BlueZ calls it on the loop thread; each request is answered asynchronously from
// a prompt thread of its own, so a handler waiting for the user stalls nothing else. The agent
// owns its prompt threads and joins them when it goes.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/platform.h"

namespace quorvane::ble::bluez {

// The pairing that wants the requests about one device.
class PairingTarget {
 public:
  virtual ~PairingTarget() = default;
  // The DevicePairingKinds the pairing offered; requests of other kinds are refused unasked.
  virtual uint32_t OfferedKinds() const = 0;
  // On a prompt thread: runs the pairing's handlers for one request.
  virtual void RunPairingHandlers(DevicePairingRequestedEventArgs& request) = 0;
  // Taken on the loop thread before a prompt thread starts, dropped when its handlers have
  // returned: the pairing does not end while a handler may still be asking the user.
  virtual std::shared_ptr<void> HoldHandlers() = 0;
};

// The passkey BlueZ accepts: 1 to 6 decimal digits (0 to 999999); nullopt for anything else.
std::optional<uint32_t> ParsePasskey(const std::string& text);

class AgentRequest;

class PairingAgent {
 public:
  static constexpr char Path[] = "/org/quorvane/agent";
  static constexpr char Capability[] = "KeyboardDisplay";

  // Exports the agent object. keepAlive is held by every prompt thread so that the connection
  // outlives the answers sent from it.
  PairingAgent(sdbus::IConnection& connection, std::weak_ptr<void> keepAlive);
  ~PairingAgent();

  // Sends the requests about devicePath to target until the returned guard is dropped.
  std::shared_ptr<void> Route(const std::string& devicePath, std::weak_ptr<PairingTarget> target);
  // Whether requests about devicePath are being routed (a pairing of ours is under way).
  bool Routes(const std::string& devicePath);

 private:
  using AcceptFn = std::function<bool(const std::optional<std::string>& pin)>;
  using RejectFn = std::function<void(const char* name, const std::string& why)>;

  // Loop thread: starts a prompt thread for the request, or refuses it at once.
  void Ask(const std::string& device, uint32_t kind, std::string pin, AcceptFn accept,
           RejectFn reject);
  // Loop thread: a Display call, answered at once and shown to the handlers when offered.
  void Show(const std::string& device, uint32_t kind, std::string pin);
  std::shared_ptr<PairingTarget> TargetFor(const std::string& device, uint32_t kind);
  void CancelOutstanding();
  // Loop thread: runs body on a new prompt thread; joins the prompt threads that have ended.
  void StartPrompt(std::function<void()> body);

  struct Prompt {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Ended;  // set as the thread's last step
  };

  std::weak_ptr<void> keepAlive_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<PairingTarget>> targets_;
  std::vector<std::weak_ptr<AgentRequest>> outstanding_;
  std::vector<Prompt> prompts_;  // mutex_
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace quorvane::ble::bluez
