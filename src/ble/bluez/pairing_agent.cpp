#include "ble/bluez/pairing_agent.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <thread>

#include "ble/bluez/thread_reaper.h"

namespace quorvane::ble::bluez {

namespace {

constexpr char AgentInterface[] = "org.bluez.Agent1";
constexpr char Rejected[] = "org.bluez.Error.Rejected";
// Ends the pairing as cancelled: BlueZ sends the gadget no passkey and no confirmation.
constexpr char Canceled[] = "org.bluez.Error.Canceled";

std::string SixDigits(uint32_t passkey) {
  char text[16];
  std::snprintf(text, sizeof text, "%06u", passkey);
  return text;
}

}  // namespace

std::optional<uint32_t> ParsePasskey(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// One request of BlueZ, as the link code's pairing handler sees it. Answered exactly once: by
// the handler's Accept or Cancel, by the refusal that follows a handler that did neither, or
// never when BlueZ cancelled it first.
class AgentRequest final : public DevicePairingRequestedEventArgs {
 public:
  using AcceptFn = std::function<bool(const std::optional<std::string>& pin)>;
  using RejectFn = std::function<void(const char* name, const std::string& why)>;

  AgentRequest(uint32_t kind, std::string pin, AcceptFn accept, RejectFn reject)
      : kind_(kind), pin_(std::move(pin)), accept_(std::move(accept)), reject_(std::move(reject)) {}

  uint32_t PairingKind() override { return kind_; }
  std::string Pin() override { return pin_; }
  void Accept() override { Answer(std::nullopt); }
  void Accept(const std::string& pin) override { Answer(pin); }
  void Cancel() override {
    if (!answered_.exchange(true)) reject_(Canceled, "Nobody can answer the request");
  }

  void RejectIfUnanswered() {
    if (!answered_.exchange(true)) reject_(Rejected, "Refused by the user");
  }
  // BlueZ gave up on the request: a late answer would go nowhere.
  void Drop() { answered_.store(true); }

 private:
  void Answer(const std::optional<std::string>& pin) {
    if (answered_.exchange(true)) return;
    if (!accept_(pin)) reject_(Rejected, "The answer cannot be given to BlueZ");
  }

  const uint32_t kind_;
  const std::string pin_;
  const AcceptFn accept_;
  const RejectFn reject_;
  std::atomic<bool> answered_{false};
};

PairingAgent::PairingAgent(sdbus::IConnection& connection, std::weak_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), object_(sdbus::createObject(connection, Path)) {
  auto rejectWith = [](auto result) {
    return [result](const char* name, const std::string& why) {
      result->returnError(sdbus::Error(name, why));
    };
  };

  object_->registerMethod("Release").onInterface(AgentInterface).implementedAs([] {});
  object_->registerMethod("Cancel").onInterface(AgentInterface).implementedAs([this] {
    CancelOutstanding();
  });
  object_->registerMethod("RequestPasskey")
      .onInterface(AgentInterface)
      .implementedAs([this, rejectWith](sdbus::Result<uint32_t>&& reply, sdbus::ObjectPath device) {
        auto result = std::make_shared<sdbus::Result<uint32_t>>(std::move(reply));
        Ask(
            device, DevicePairingKinds::ProvidePin, "",
            [result](const std::optional<std::string>& pin) {
              auto passkey = pin ? ParsePasskey(*pin) : std::nullopt;
              if (!passkey) return false;
              result->returnResults(*passkey);
              return true;
            },
            rejectWith(result));
      });
  object_->registerMethod("RequestPinCode")
      .onInterface(AgentInterface)
      .implementedAs(
          [this, rejectWith](sdbus::Result<std::string>&& reply, sdbus::ObjectPath device) {
            auto result = std::make_shared<sdbus::Result<std::string>>(std::move(reply));
            Ask(
                device, DevicePairingKinds::ProvidePin, "",
                [result](const std::optional<std::string>& pin) {
                  // A legacy PIN code is 1 to 16 characters.
                  if (!pin || pin->empty() || pin->size() > 16) return false;
                  result->returnResults(*pin);
                  return true;
                },
                rejectWith(result));
          });
  object_->registerMethod("RequestConfirmation")
      .onInterface(AgentInterface)
      .implementedAs(
          [this, rejectWith](sdbus::Result<>&& reply, sdbus::ObjectPath device, uint32_t passkey) {
            auto result = std::make_shared<sdbus::Result<>>(std::move(reply));
            Ask(
                device, DevicePairingKinds::ConfirmPinMatch, SixDigits(passkey),
                [result](const std::optional<std::string>&) {
                  result->returnResults();
                  return true;
                },
                rejectWith(result));
          });
  object_->registerMethod("RequestAuthorization")
      .onInterface(AgentInterface)
      .implementedAs([this, rejectWith](sdbus::Result<>&& reply, sdbus::ObjectPath device) {
        auto result = std::make_shared<sdbus::Result<>>(std::move(reply));
        Ask(
            device, DevicePairingKinds::ConfirmOnly, "",
            [result](const std::optional<std::string>&) {
              result->returnResults();
              return true;
            },
            rejectWith(result));
      });
  // Incoming profile connections: the bridge starts every connection itself, so none is let in.
  object_->registerMethod("AuthorizeService")
      .onInterface(AgentInterface)
      .implementedAs([](sdbus::Result<>&& reply, sdbus::ObjectPath, std::string) {
        reply.returnError(sdbus::Error(Rejected, "Incoming connections are not accepted"));
      });
  object_->registerMethod("DisplayPasskey")
      .onInterface(AgentInterface)
      .implementedAs([this](sdbus::ObjectPath device, uint32_t passkey, uint16_t) {
        Show(device, DevicePairingKinds::DisplayPin, SixDigits(passkey));
      });
  object_->registerMethod("DisplayPinCode")
      .onInterface(AgentInterface)
      .implementedAs([this](sdbus::ObjectPath device, std::string pin) {
        Show(device, DevicePairingKinds::DisplayPin, std::move(pin));
      });
  object_->finishRegistration();
}

PairingAgent::~PairingAgent() {
  object_.reset();  // no request comes in any more
  std::vector<Prompt> prompts;
  {
    std::lock_guard lock(mutex_);
    prompts.swap(prompts_);
  }
  // A prompt thread holds its pairing, and the pairing the bus that owns this agent: once the
  // agent goes, every prompt thread is past its handlers and the join is short. The one prompt
  // thread whose last step let the agent go is running this; it ends right after, touching
  // nothing of the agent, and the reaper joins it.
  for (Prompt& prompt : prompts) {
    if (prompt.Thread.get_id() == std::this_thread::get_id()) {
      HandOverToReaper(std::move(prompt.Thread));
    } else {
      prompt.Thread.join();
    }
  }
}

std::shared_ptr<void> PairingAgent::Route(const std::string& devicePath,
                                          std::weak_ptr<PairingTarget> target) {
  {
    std::lock_guard lock(mutex_);
    targets_[devicePath] = std::move(target);
  }
  return std::shared_ptr<void>(nullptr, [this, devicePath](void*) {
    std::lock_guard lock(mutex_);
    targets_.erase(devicePath);
  });
}

bool PairingAgent::Routes(const std::string& devicePath) {
  std::lock_guard lock(mutex_);
  return targets_.count(devicePath) != 0;
}

std::shared_ptr<PairingTarget> PairingAgent::TargetFor(const std::string& device, uint32_t kind) {
  std::lock_guard lock(mutex_);
  auto it = targets_.find(device);
  if (it == targets_.end()) return nullptr;
  auto target = it->second.lock();
  if (!target || (target->OfferedKinds() & kind) == 0) return nullptr;
  return target;
}

void PairingAgent::Ask(const std::string& device, uint32_t kind, std::string pin, AcceptFn accept,
                       RejectFn reject) {
  auto keepAlive = keepAlive_.lock();
  auto target = TargetFor(device, kind);
  if (!keepAlive || !target) {
    // Nobody of ours is pairing this device with this kind: BlueZ (or another program) asked.
    reject(Rejected, "No pairing of this device is under way");
    return;
  }
  auto request =
      std::make_shared<AgentRequest>(kind, std::move(pin), std::move(accept), std::move(reject));
  {
    std::lock_guard lock(mutex_);
    std::erase_if(outstanding_, [](const auto& weak) { return weak.expired(); });
    outstanding_.push_back(request);
  }
  StartPrompt([keepAlive, target, request, hold = target->HoldHandlers()]() mutable {
    target->RunPairingHandlers(*request);
    request->RejectIfUnanswered();
    // The request's reply refers to the connection: let it go while the connection lives.
    request.reset();
    hold.reset();
    target.reset();
  });
}

void PairingAgent::Show(const std::string& device, uint32_t kind, std::string pin) {
  auto keepAlive = keepAlive_.lock();
  auto target = TargetFor(device, kind);
  if (!keepAlive || !target) return;
  auto request = std::make_shared<AgentRequest>(
      kind, std::move(pin), [](const std::optional<std::string>&) { return true; },
      [](const char*, const std::string&) {});
  StartPrompt([keepAlive, target, request, hold = target->HoldHandlers()]() mutable {
    target->RunPairingHandlers(*request);
    request.reset();
    hold.reset();
    target.reset();
  });
}

void PairingAgent::StartPrompt(std::function<void()> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), ended]() mutable {
    pthread_setname_np(pthread_self(), "ble-pairing");
    body();
    // The captures go before the thread says it has ended, so that joining an ended thread
    // never waits. The last of them may take the agent's owner, and the agent, with it.
    body = nullptr;
    ended->store(true);
  });
  std::vector<Prompt> finished;
  {
    std::lock_guard lock(mutex_);
    auto firstEnded = std::partition(prompts_.begin(), prompts_.end(),
                                     [](const Prompt& prompt) { return !prompt.Ended->load(); });
    std::move(firstEnded, prompts_.end(), std::back_inserter(finished));
    prompts_.erase(firstEnded, prompts_.end());
    prompts_.push_back({std::move(thread), std::move(ended)});
  }
  for (Prompt& prompt : finished) prompt.Thread.join();
}

void PairingAgent::CancelOutstanding() {
  std::lock_guard lock(mutex_);
  for (const auto& weak : outstanding_) {
    if (auto request = weak.lock()) request->Drop();
  }
  outstanding_.clear();
}

}  // namespace quorvane::ble::bluez
