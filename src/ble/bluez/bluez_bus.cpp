#include "ble/bluez/bluez_bus.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <utility>

#include "ble/bluez/dbus_error.h"
#include "ble/bluez/thread_reaper.h"
#include "core/clock.h"

namespace quorvane::ble::bluez {

namespace {

constexpr char ObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char PropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char AgentManagerInterface[] = "org.bluez.AgentManager1";
constexpr char SelfPath[] = "/org/quorvane/bus";
constexpr char SelfInterface[] = "org.quorvane.BluezBackend";

using VariantMap = std::map<std::string, sdbus::Variant>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, VariantMap>>;

uint64_t Microseconds(std::chrono::milliseconds timeout) {
  return static_cast<uint64_t>(timeout.count()) * 1000u;
}

// After the bridge's stop has cancelled the pending calls, what the release may still take in
// all (unsubscribing, disconnecting, unregistering the agent), and the least any one call gets.
// With a BlueZ that does not answer, the whole stop then ends within about the budget.
constexpr std::chrono::milliseconds ReleaseBudget{2000};
constexpr std::chrono::milliseconds ReleaseCallMinimum{100};
// A call made before the stop also waits this long past its time-out for the bus to end it,
// so that the bus's own time-out error is what the caller sees.
constexpr std::chrono::milliseconds BusTimeoutMargin{1000};
constexpr std::chrono::milliseconds NoMargin{0};

[[noreturn]] void ThrowCancelled() {
  ThrowBackendError(ErrorCodes::Cancelled, "The bridge is stopping");
}

// Loop thread only: a variant is a view into its D-Bus message, which is not thread-safe.
PropValue ToPropValue(const sdbus::Variant& value) {
  const std::string type = value.peekValueType();
  if (type == "b") return value.get<bool>();
  if (type == "y") return static_cast<int64_t>(value.get<uint8_t>());
  if (type == "n") return static_cast<int64_t>(value.get<int16_t>());
  if (type == "q") return static_cast<int64_t>(value.get<uint16_t>());
  if (type == "i") return static_cast<int64_t>(value.get<int32_t>());
  if (type == "u") return static_cast<int64_t>(value.get<uint32_t>());
  if (type == "x") return value.get<int64_t>();
  if (type == "s") return value.get<std::string>();
  if (type == "o") return std::string(value.get<sdbus::ObjectPath>());
  if (type == "as") return value.get<std::vector<std::string>>();
  if (type == "ao") {
    std::vector<std::string> paths;
    for (auto& path : value.get<std::vector<sdbus::ObjectPath>>()) paths.push_back(path);
    return paths;
  }
  if (type == "ay") return value.get<std::vector<uint8_t>>();
  return std::monostate{};
}

// Properties of other types (ManufacturerData, ServiceData) are kept as present but empty: their
// change still tells that the device was received again.
PropMap ToPropMap(const VariantMap& values) {
  PropMap props;
  for (const auto& [name, value] : values) props.emplace(name, ToPropValue(value));
  return props;
}

InterfaceMap ToInterfaceMap(const std::map<std::string, VariantMap>& interfaces) {
  InterfaceMap converted;
  for (const auto& [name, values] : interfaces) converted.emplace(name, ToPropMap(values));
  return converted;
}

}  // namespace

struct BluezBus::EventQueue {
  struct Event {
    enum class Kind { Advertisement, ConnectionChanged, Value, NotifyingStopped } Kind;
    std::string Path;
    DeviceInfo Device;
    std::vector<uint8_t> Value;
  };

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  bool stopping = false;
  std::vector<std::weak_ptr<BusListener>> listeners;

  void Push(Event event) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      events.push_back(std::move(event));
    }
    ready.notify_one();
  }
};

std::shared_ptr<BluezBus> BluezBus::Open(BluezTimeouts timeouts) {
  auto bus = Create(timeouts);
  bus->Start();
  return bus;
}

std::shared_ptr<BluezBus> BluezBus::Create(BluezTimeouts timeouts) {
  return std::shared_ptr<BluezBus>(new BluezBus(timeouts));
}

BluezBus::BluezBus(BluezTimeouts timeouts)
    : timeouts_(timeouts), queue_(std::make_shared<EventQueue>()) {}

void BluezBus::Start() {
  if (cancelled_) ThrowCancelled();
  try {
    connection_ = sdbus::createSystemBusConnection();
    rootProxy_ = sdbus::createProxy(*connection_, BluezServiceName, "/");
    agent_ = std::make_unique<PairingAgent>(*connection_, connection_);
    // A snapshot is asked for with a signal to ourselves (the system bus refuses method calls
    // that no policy allows, ours to ourselves included), so that the GetManagedObjects call and
    // its reply stay on the loop thread, which applies the reply in order with the signals.
    self_ = sdbus::createObject(*connection_, SelfPath);
    self_->registerSignal("SnapshotWanted").onInterface(SelfInterface).withParameters<uint64_t>();
    self_->finishRegistration();
    matches_.push_back(
        connection_->addMatch(std::string("type='signal',path='") + SelfPath + "',interface='" +
                                  SelfInterface + "',member='SnapshotWanted'",
                              [this](sdbus::Message& message) { OnSnapshotWanted(message); }));
    // Subscribed before anything is read, so that no change falls between a snapshot and its
    // signals.
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager'",
        [this](sdbus::Message& message) { OnObjectManagerSignal(message); }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path_namespace='/org/bluez'",
        [this](sdbus::Message& message) { OnPropertiesChanged(message); }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
        [this](sdbus::Message& message) { OnNameOwnerChanged(message); }));
  } catch (const sdbus::Error& error) {
    ThrowDBusError(error);
  }

  eventThread_ = std::thread(&BluezBus::RunEvents, queue_);
  loopThread_ = std::thread(&BluezBus::RunLoop, this);

  // The loop thread takes the connection over only once its loop runs. The request for the
  // first snapshot, once the loop thread has received it, proves the loop runs; BlueZ's answer
  // is not awaited here (a BlueZ that hangs is Sync()'s to report).
  if (!SnapshotThroughLoop(true)) {
    if (cancelled_) ThrowCancelled();
    ThrowBackendError(ErrorCodes::Timeout, "The D-Bus event loop did not start");
  }
}

struct BluezBus::PendingReply {
  std::mutex mutex;
  std::condition_variable changed;
  bool heard = false;  // snapshots: the loop thread has the request
  bool answered = false;
  std::optional<sdbus::Error> error;
  sdbus::MethodReply reply;
  bool present = false;  // snapshots: BlueZ answered
};

BluezBus::~BluezBus() {
  Shutdown();
  cancellableProxies_.clear();
  matches_.clear();
  self_.reset();
  agent_.reset();
  rootProxy_.reset();
}

void BluezBus::Shutdown() {
  std::lock_guard shutdown(shutdownMutex_);
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->events.clear();
  }
  queue_->ready.notify_all();
  // Called from a handler on the event thread itself (the last reference dropped there), the
  // thread finishes its batch on the queue it shares and ends; the reaper joins it.
  if (eventThread_.joinable()) {
    if (eventThread_.get_id() == std::this_thread::get_id()) {
      HandOverToReaper(std::move(eventThread_));
    } else {
      eventThread_.join();
    }
  }
  stopping_ = true;
  if (loopThread_.joinable()) {
    try {
      connection_->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
    loopThread_.join();
  }
  mirror_.Abandon();
}

void BluezBus::RunLoop() {
  pthread_setname_np(pthread_self(), "dbus-loop");
  try {
    connection_->enterEventLoop();
  } catch (const sdbus::Error&) {
  }
  if (!stopping_) {
    // The bus connection failed: whoever waits for BlueZ waits in vain.
    broken_ = true;
    mirror_.Abandon();
    WakePendingCalls();
  }
}

void BluezBus::RunEvents(std::shared_ptr<EventQueue> queue) {
  pthread_setname_np(pthread_self(), "ble-events");
  while (true) {
    std::deque<EventQueue::Event> batch;
    std::vector<std::weak_ptr<BusListener>> listeners;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->stopping || !queue->events.empty(); });
      if (queue->stopping) return;
      batch.swap(queue->events);
      std::erase_if(queue->listeners, [](const auto& weak) { return weak.expired(); });
      listeners = queue->listeners;
    }
    for (const auto& event : batch) {
      for (const auto& weak : listeners) {
        auto listener = weak.lock();
        if (!listener) continue;
        switch (event.Kind) {
          case EventQueue::Event::Kind::Advertisement:
            listener->OnAdvertisement(event.Device);
            break;
          case EventQueue::Event::Kind::ConnectionChanged:
            listener->OnConnectionChanged(event.Path);
            break;
          case EventQueue::Event::Kind::Value:
            listener->OnValue(event.Path, event.Value);
            break;
          case EventQueue::Event::Kind::NotifyingStopped:
            listener->OnNotifyingStopped(event.Path);
            break;
        }
      }
    }
  }
}

void BluezBus::AddListener(std::weak_ptr<BusListener> listener) {
  std::lock_guard lock(queue_->mutex);
  queue_->listeners.push_back(std::move(listener));
}

// --- loop thread ---

void BluezBus::OnObjectManagerSignal(sdbus::Message& message) {
  try {
    const std::string member = message.getMemberName();
    sdbus::ObjectPath path;
    if (member == "InterfacesAdded") {
      std::map<std::string, VariantMap> interfaces;
      message >> path >> interfaces;
      Post(mirror_.ApplyAdded(path, ToInterfaceMap(interfaces)));
    } else if (member == "InterfacesRemoved") {
      std::vector<std::string> interfaces;
      message >> path >> interfaces;
      Post(mirror_.ApplyRemoved(path, interfaces));
    }
  } catch (const sdbus::Error&) {
    // A malformed signal changes nothing.
  }
}

void BluezBus::OnPropertiesChanged(sdbus::Message& message) {
  try {
    std::string interface;
    VariantMap changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    const std::string path = message.getPath();
    if (interface == CharacteristicInterface) {
      // Every notification arrives as its own Value change; it is passed on, not kept.
      auto value = changed.find("Value");
      if (value != changed.end()) {
        if (value->second.peekValueType() == "ay") {
          queue_->Push({EventQueue::Event::Kind::Value,
                        path,
                        {},
                        value->second.get<std::vector<uint8_t>>()});
        }
        changed.erase(value);
      }
      auto notifying = changed.find("Notifying");
      if (notifying != changed.end() && notifying->second.peekValueType() == "b" &&
          !notifying->second.get<bool>()) {
        queue_->Push({EventQueue::Event::Kind::NotifyingStopped, path, {}, {}});
      }
    }
    if (changed.empty() && invalidated.empty()) return;
    Post(mirror_.ApplyChanged(path, interface, ToPropMap(changed), invalidated));
  } catch (const sdbus::Error&) {
  }
}

void BluezBus::OnNameOwnerChanged(sdbus::Message& message) {
  try {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name != BluezServiceName) return;
    // bluetoothd stopped (a crash sends no InterfacesRemoved): everything it had is gone,
    // our agent's registration too.
    if (!oldOwner.empty()) {
      agentRegistered_ = false;
      Post(mirror_.Replace({}));
    }
    if (!newOwner.empty()) RequestSnapshot(nullptr);
  } catch (const sdbus::Error&) {
  }
}

void BluezBus::OnSnapshotWanted(sdbus::Message& message) {
  try {
    if (message.getSender() != connection_->getUniqueName()) return;
    uint64_t id = 0;
    message >> id;
    auto find = [this](uint64_t wanted) -> std::shared_ptr<PendingReply> {
      std::lock_guard lock(snapshotsMutex_);
      auto waiting = snapshots_.find(wanted);
      return waiting == snapshots_.end() ? nullptr : waiting->second;
    };
    if (auto waiting = find(id)) {
      std::lock_guard lock(waiting->mutex);
      waiting->heard = true;
      waiting->changed.notify_all();
    }
    RequestSnapshot([find, id](bool present) {
      if (auto waiting = find(id)) {
        std::lock_guard lock(waiting->mutex);
        waiting->present = present;
        waiting->answered = true;
        waiting->changed.notify_all();
      }
    });
  } catch (const sdbus::Error&) {
  }
}

void BluezBus::RequestSnapshot(std::function<void(bool present)> done) {
  try {
    rootProxy_->callMethodAsync("GetManagedObjects")
        .onInterface(ObjectManagerInterface)
        .withTimeout(Microseconds(timeouts_.Call))
        .uponReplyInvoke([this, done](const sdbus::Error* error, ManagedObjects objects) {
          ObjectMap converted;
          {
            std::lock_guard lock(snapshotsMutex_);
            if (error) {
              lastSnapshotFailure_ = SnapshotFailure{error->getName(), error->getMessage()};
            } else {
              lastSnapshotFailure_.reset();
            }
          }
          if (!error) {
            try {
              for (const auto& [path, interfaces] : objects) {
                converted.emplace(path, ToInterfaceMap(interfaces));
              }
            } catch (const sdbus::Error&) {
            }
          }
          Post(mirror_.Replace(std::move(converted)));
          if (done) done(error == nullptr);
        });
  } catch (const sdbus::Error& error) {
    {
      std::lock_guard lock(snapshotsMutex_);
      lastSnapshotFailure_ = SnapshotFailure{error.getName(), error.getMessage()};
    }
    if (done) done(false);
  }
}

void BluezBus::Post(const ObjectMirror::Effects& effects) {
  if (watchers_ > 0) {
    for (const auto& device : effects.Advertised) {
      queue_->Push({EventQueue::Event::Kind::Advertisement, device.Path, device, {}});
    }
  }
  for (const auto& path : effects.ConnectionChanged) {
    queue_->Push({EventQueue::Event::Kind::ConnectionChanged, path, {}, {}});
  }
}

// --- blocking calls ---

bool BluezBus::Sync() {
  if (broken_) return false;
  return SnapshotThroughLoop().value_or(false);
}

void BluezBus::RequestRefresh() {
  if (broken_ || stopping_) return;
  try {
    // Id 0 belongs to no waiter: the reply only updates the mirror.
    self_->emitSignal("SnapshotWanted").onInterface(SelfInterface).withArguments(uint64_t{0});
  } catch (const sdbus::Error&) {
  }
}

std::optional<BluezBus::SnapshotFailure> BluezBus::LastSnapshotFailure() const {
  std::lock_guard lock(snapshotsMutex_);
  return lastSnapshotFailure_;
}

std::optional<bool> BluezBus::SnapshotThroughLoop(bool untilHeard) {
  if (cancelled_) return std::nullopt;
  auto pending = AddPendingReply();
  uint64_t id;
  {
    std::lock_guard lock(snapshotsMutex_);
    id = ++lastSnapshot_;
    snapshots_.emplace(id, pending);
  }
  try {
    self_->emitSignal("SnapshotWanted").onInterface(SelfInterface).withArguments(id);
  } catch (const sdbus::Error&) {
  }
  std::optional<bool> result;
  {
    std::unique_lock lock(pending->mutex);
    pending->changed.wait_for(lock, Bounded(timeouts_.Call) + BusTimeoutMargin, [&] {
      return (untilHeard ? pending->heard : pending->answered) || cancelled_ || broken_;
    });
    if (untilHeard && pending->heard) {
      result = true;
    } else if (!untilHeard && pending->answered) {
      result = pending->present;
    }
  }
  std::lock_guard lock(snapshotsMutex_);
  snapshots_.erase(id);
  return result;
}

void BluezBus::RegisterAgent() {
  try {
    Call(
        "/org/bluez", AgentManagerInterface, "RegisterAgent",
        [](sdbus::MethodCall& call) {
          call << sdbus::ObjectPath(PairingAgent::Path) << std::string(PairingAgent::Capability);
        },
        timeouts_.Call);
  } catch (const PlatformError& error) {
    // One agent per connection: it is ours, registered with this bluetoothd already.
    if (error.Code() != CodeForDBusError("org.bluez.Error.AlreadyExists")) throw;
  }
  agentRegistered_ = true;
}

void BluezBus::UnregisterAgent() {
  if (!agentRegistered_.exchange(false) || broken_) return;
  try {
    Call(
        "/org/bluez", AgentManagerInterface, "UnregisterAgent",
        [](sdbus::MethodCall& call) { call << sdbus::ObjectPath(PairingAgent::Path); },
        timeouts_.Disconnect);
  } catch (const PlatformError&) {
    // BlueZ has gone, or forgot the agent: nothing is left to give back.
  }
}

std::shared_ptr<void> BluezBus::RoutePairing(const std::string& devicePath,
                                             std::weak_ptr<PairingTarget> target) {
  return agent_->Route(devicePath, std::move(target));
}

bool BluezBus::PairingUnderWay(const std::string& devicePath) {
  return agent_->Routes(devicePath);
}

void BluezBus::MarkPairingWanted(const std::string& devicePath) {
  std::lock_guard lock(pendingMutex_);
  pairingWanted_.insert(devicePath);
}

void BluezBus::ClearPairingWanted(const std::string& devicePath) {
  std::lock_guard lock(pendingMutex_);
  pairingWanted_.erase(devicePath);
}

bool BluezBus::PairingWanted(const std::string& devicePath) {
  std::lock_guard lock(pendingMutex_);
  return pairingWanted_.count(devicePath) != 0;
}

// --- the stop ---

void BluezBus::CancelPending() {
  {
    std::lock_guard lock(pendingMutex_);
    if (cancelled_) return;
    releaseDeadline_ = std::chrono::steady_clock::now() + ReleaseBudget;
    cancelled_ = true;
  }
  mirror_.Interrupt();
  WakePendingCalls();
}

void BluezBus::WakePendingCalls() {
  std::vector<std::shared_ptr<PendingReply>> waiting;
  {
    std::lock_guard lock(pendingMutex_);
    for (const auto& weak : pendingReplies_) {
      if (auto reply = weak.lock()) waiting.push_back(std::move(reply));
    }
  }
  for (const auto& reply : waiting) {
    // Under the reply's lock, so that a waiter between its check and its wait is not missed.
    std::lock_guard lock(reply->mutex);
    reply->changed.notify_all();
  }
}

std::chrono::milliseconds BluezBus::Bounded(std::chrono::milliseconds timeout) const {
  if (!cancelled_) return timeout;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(pendingMutex_);
    deadline = releaseDeadline_;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::min(timeout, std::max(left, ReleaseCallMinimum));
}

std::shared_ptr<BluezBus::PendingReply> BluezBus::AddPendingReply() {
  auto pending = std::make_shared<PendingReply>();
  std::lock_guard lock(pendingMutex_);
  std::erase_if(pendingReplies_, [](const auto& weak) { return weak.expired(); });
  pendingReplies_.push_back(pending);
  return pending;
}

sdbus::IProxy& BluezBus::KeptProxy(const std::string& path) {
  std::lock_guard lock(pendingMutex_);
  auto& kept = cancellableProxies_[path];
  if (!kept) kept = sdbus::createProxy(*connection_, BluezServiceName, path);
  return *kept;
}

sdbus::MethodReply BluezBus::Await(sdbus::IProxy& proxy, sdbus::MethodCall& message,
                                   std::chrono::milliseconds timeout) {
  // A call made before the stop is ended by it; one made after it belongs to the release and
  // gets what is left of the release budget.
  const bool endedByStop = !cancelled_;
  timeout = Bounded(timeout);
  const std::string method = message.getMemberName();
  auto pending = AddPendingReply();
  sdbus::PendingAsyncCall call = proxy.callMethod(
      message,
      [pending](sdbus::MethodReply& reply, const sdbus::Error* error) {
        std::lock_guard lock(pending->mutex);
        if (error) {
          pending->error = *error;
        } else {
          // Moved, not copied: the message's reference count is not atomic, and from here on
          // only the waiting thread touches it.
          pending->reply = std::move(reply);
        }
        pending->answered = true;
        pending->changed.notify_all();
      },
      Microseconds(timeout));
  std::unique_lock lock(pending->mutex);
  // The bus itself ends a call that runs out of time; the margin covers a loop that no longer
  // runs. The release's calls get no margin: their bound is the stop's.
  pending->changed.wait_for(lock, timeout + (endedByStop ? BusTimeoutMargin : NoMargin), [&] {
    return pending->answered || broken_ || (endedByStop && cancelled_);
  });
  if (pending->answered) {
    if (pending->error) throw sdbus::Error(*pending->error);
    return std::move(pending->reply);
  }
  lock.unlock();
  // Abandoned: BlueZ's late answer goes nowhere.
  call.cancel();
  if (endedByStop && cancelled_) ThrowCancelled();
  ThrowBackendError(ErrorCodes::Timeout, "BlueZ did not answer " + method + " in time");
}

std::optional<sdbus::Error> BluezBus::CallCancellable(const std::string& path,
                                                      const std::string& interface,
                                                      const std::string& method,
                                                      std::chrono::milliseconds timeout) {
  if (cancelled_) ThrowCancelled();
  try {
    sdbus::IProxy& proxy = KeptProxy(path);
    auto message = proxy.createMethodCall(interface, method);
    Await(proxy, message, timeout);
    return std::nullopt;
  } catch (const sdbus::Error& error) {
    return error;
  }
}

sdbus::MethodReply BluezBus::Call(const std::string& path, const std::string& interface,
                                  const std::string& method,
                                  const std::function<void(sdbus::MethodCall&)>& fill,
                                  std::chrono::milliseconds timeout) {
  try {
    sdbus::IProxy& proxy = KeptProxy(path);
    auto call = proxy.createMethodCall(interface, method);
    if (fill) fill(call);
    return Await(proxy, call, timeout);
  } catch (const sdbus::Error& error) {
    ThrowDBusError(error);
  }
}

void BluezBus::Disconnect(const std::string& devicePath) {
  if (!cancelled_) {
    try {
      // Cancellable: a release that the stop overtakes stops waiting for BlueZ's answer.
      (void)CallCancellable(devicePath, DeviceInterface, "Disconnect", timeouts_.Disconnect);
    } catch (const PlatformError&) {
      // Not answered in time, or the stop came: BlueZ carries the request out all the same.
    }
    return;
  }
  DisconnectWithoutWaiting(devicePath);
}

void BluezBus::DisconnectWithoutWaiting(const std::string& devicePath) {
  try {
    auto proxy = sdbus::createProxy(*connection_, BluezServiceName, devicePath);
    auto call = proxy->createMethodCall(DeviceInterface, "Disconnect");
    call.dontExpectReply();
    proxy->callMethod(call);
  } catch (const sdbus::Error&) {
  }
}

void BluezBus::SetProperty(const std::string& path, const std::string& interface,
                           const std::string& name, const sdbus::Variant& value) {
  Call(
      path, PropertiesInterface, "Set",
      [&](sdbus::MethodCall& call) { call << interface << name << value; }, timeouts_.Call);
}

std::unique_ptr<sdbus::IProxy> BluezBus::MakeProxy(const std::string& path) {
  try {
    return sdbus::createProxy(*connection_, BluezServiceName, path);
  } catch (const sdbus::Error& error) {
    ThrowDBusError(error);
  }
}

}  // namespace quorvane::ble::bluez
