#pragma once

// The one system-bus connection of the backend. BlueZ keys the agent used by Pair(), the
// discovery filter and session, and the notify sessions to the calling connection, so every
// call goes through this one.
//
// Threads: the loop thread (named "dbus-loop") runs the connection's event loop; its signal
// handlers only update the mirror and queue events. The event thread ("ble-events") delivers
// the queued events to the platform objects, which run the link code's handlers there. Blocking
// calls come from the link code's threads (supervisor, main), never from these two. A
// characteristic that holds an AcquireNotify socket reads it on a thread of its own
// ("ble-notify", notify_socket.h) and runs its value handlers there.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ble/bluez/object_mirror.h"
#include "ble/bluez/pairing_agent.h"

namespace quorvane::ble::bluez {

inline constexpr char BluezServiceName[] = "org.bluez";

struct BluezTimeouts {
  std::chrono::milliseconds Call{25000};
  // bluetoothd waits up to 60 s for each agent answer.
  std::chrono::milliseconds Pair{120000};
  // The Connect() call, and again the wait for ServicesResolved after it: a gadget that never
  // answers must not hold the supervisor forever.
  std::chrono::milliseconds Connect{60000};
  std::chrono::milliseconds Write{30000};
  std::chrono::milliseconds Disconnect{10000};
};

// Told what happens on the bus, on the event thread.
class BusListener {
 public:
  virtual ~BusListener() = default;
  virtual void OnAdvertisement(const DeviceInfo&) {}
  virtual void OnConnectionChanged(const std::string& /*devicePath*/) {}
  virtual void OnValue(const std::string& /*characteristicPath*/, std::span<const uint8_t>) {}
  // No client has a StartNotify session on the characteristic any more (Notifying false).
  virtual void OnNotifyingStopped(const std::string& /*characteristicPath*/) {}
};

class BluezBus : public std::enable_shared_from_this<BluezBus> {
 public:
  // Create, then Start.
  static std::shared_ptr<BluezBus> Open(BluezTimeouts timeouts);
  // Not started yet: CancelPending() may already reach it while Start() runs.
  static std::shared_ptr<BluezBus> Create(BluezTimeouts timeouts);
  // Blocking, once. Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), starts both
  // threads and waits until the loop thread runs. Throws PlatformError when there is no bus,
  // Cancelled when CancelPending() came first or meanwhile.
  void Start();
  ~BluezBus();
  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;

  // Stops and joins both threads; the platform calls it when it goes, so that the threads end
  // on its thread whichever object lets the bus go last. Afterwards nothing is delivered and
  // BlueZ is not heard any more.
  void Shutdown();

  const BluezTimeouts& Timeouts() const { return timeouts_; }
  const ObjectMirror& Mirror() const { return mirror_; }
  // The connection failed for good; a new BluezBus is needed.
  bool Broken() const { return broken_; }

  // Blocking; CancelPending() ends it. Refreshes the mirror from BlueZ's GetManagedObjects;
  // false when org.bluez did not answer (LastSnapshotFailure says why).
  bool Sync();
  struct SnapshotFailure {
    std::string Name;  // the D-Bus error name
    std::string Message;
  };
  // Why the latest GetManagedObjects failed; nullopt when it succeeded or none has ended yet.
  std::optional<SnapshotFailure> LastSnapshotFailure() const;
  // Never blocks: has the loop thread read BlueZ's objects again soon, for a hint that the link
  // may have changed before BlueZ has said so (an acquired socket hung up). What BlueZ reports
  // stays authoritative: the read changes the mirror only where BlueZ's answer differs.
  void RequestRefresh();
  // Blocking. Registers the agent with the BlueZ on the bus now (again after a restart: BlueZ
  // forgets agents when it stops). It is not made the default agent: BlueZ sends the requests
  // of a Pair() to the agent of the connection that called it, so the bridge's own pairings
  // reach it, while the desktop's agent keeps answering everything else. Throws PlatformError.
  void RegisterAgent();
  // Blocking, bounded. Unregisters the agent when this connection registered it; failures are
  // ignored (BlueZ forgets the agent anyway when the connection closes).
  void UnregisterAgent();
  // Routes agent requests about devicePath to target while the guard lives.
  std::shared_ptr<void> RoutePairing(const std::string& devicePath,
                                     std::weak_ptr<PairingTarget> target);
  // Whether a Pair() of ours for devicePath is under way.
  bool PairingUnderWay(const std::string& devicePath);

  // A gadget whose own security request went to an agent that is not ours: its next attempt
  // pairs through Pair(), whatever BlueZ's Paired says, until a pairing of ours succeeds.
  void MarkPairingWanted(const std::string& devicePath);
  void ClearPairingWanted(const std::string& devicePath);
  bool PairingWanted(const std::string& devicePath);

  // For the bridge's stop; any thread, never blocks. Ends the cancellable calls and the waits
  // for resolved services now, and makes later ones end at once (PlatformError Cancelled).
  // From then on every call is bounded by what is left of a short release budget, so that the
  // release that follows ends in time even when BlueZ does not answer.
  void CancelPending();
  bool Cancelled() const { return cancelled_; }
  // The time-out for a call: as given, or after CancelPending() what is left of the release
  // budget (at least a short minimum, so that a release still reaches a responsive BlueZ).
  std::chrono::milliseconds Bounded(std::chrono::milliseconds timeout) const;

  // Ends the device's link (and a connection attempt or pairing under way), failures ignored.
  // Blocking until BlueZ answers; once the stop has cancelled the pending calls, the request
  // is only sent, and a wait under way ends: BlueZ holds every Disconnect() for two seconds
  // before it ends the link, and carries it out whether or not anybody waits for its answer.
  void Disconnect(const std::string& devicePath);
  // Asks BlueZ to end the device's link and returns at once, failures ignored.
  void DisconnectWithoutWaiting(const std::string& devicePath);

  // Every blocking call waits here, on its caller's thread, while the loop thread receives the
  // reply. A call made before CancelPending() ends at once then (PlatformError Cancelled); one
  // made after it (the release's) is bounded by Bounded(timeout). Throws the bus's or BlueZ's
  // answer as sdbus::Error, PlatformError Timeout when no answer came in time.
  sdbus::MethodReply Await(sdbus::IProxy& proxy, sdbus::MethodCall& call,
                           std::chrono::milliseconds timeout);
  // Blocking method call to BlueZ; fill appends the arguments. Throws PlatformError.
  sdbus::MethodReply Call(const std::string& path, const std::string& interface,
                          const std::string& method,
                          const std::function<void(sdbus::MethodCall&)>& fill,
                          std::chrono::milliseconds timeout);
  // Blocking method call that CancelPending() ends at once: throws PlatformError Cancelled then
  // (also when called after it), without waiting for BlueZ's answer, and Timeout when no answer
  // came in time. BlueZ's or the bus's refusal comes back as the error; nullopt on success. For
  // calls whose reply carries no values.
  std::optional<sdbus::Error> CallCancellable(const std::string& path, const std::string& interface,
                                              const std::string& method,
                                              std::chrono::milliseconds timeout);
  void SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                   const sdbus::Variant& value);
  // A proxy of its own for a caller that makes many calls to one object.
  std::unique_ptr<sdbus::IProxy> MakeProxy(const std::string& path);

  void AddListener(std::weak_ptr<BusListener> listener);
  // Advertisement events are produced only while at least one watcher runs.
  void WatcherStarted() { ++watchers_; }
  void WatcherStopped() { --watchers_; }

 private:
  struct EventQueue;

  explicit BluezBus(BluezTimeouts timeouts);
  void RunLoop();
  static void RunEvents(std::shared_ptr<EventQueue> queue);

  // Loop thread.
  void OnObjectManagerSignal(sdbus::Message& message);
  void OnPropertiesChanged(sdbus::Message& message);
  void OnNameOwnerChanged(sdbus::Message& message);
  // Loop thread: asks for GetManagedObjects; the reply replaces the mirror, in order with the
  // signals, then done (when given) hears whether BlueZ answered.
  void RequestSnapshot(std::function<void(bool present)> done);
  void OnSnapshotWanted(sdbus::Message& message);
  // Blocking: has the loop thread take a snapshot; whether BlueZ answered, nullopt when no
  // answer came in time or CancelPending() ended the wait. With untilHeard, returns (true) as
  // soon as the loop thread has received the request, without waiting for BlueZ.
  std::optional<bool> SnapshotThroughLoop(bool untilHeard = false);
  void Post(const ObjectMirror::Effects& effects);
  struct PendingReply;
  // A reply to wait for, registered so that WakePendingCalls() reaches its waiter.
  std::shared_ptr<PendingReply> AddPendingReply();
  // The proxy kept for path (see cancellableProxies_). Throws sdbus::Error.
  sdbus::IProxy& KeptProxy(const std::string& path);
  // Wakes every cancellable call that waits (cancelled or the connection failed).
  void WakePendingCalls();

  const BluezTimeouts timeouts_;
  // Shared with the pairing prompt threads, whose answers must reach the bus after this object
  // may be gone.
  std::shared_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> rootProxy_;
  std::unique_ptr<PairingAgent> agent_;
  std::unique_ptr<sdbus::IObject> self_;
  mutable std::mutex snapshotsMutex_;  // taken briefly, never around a D-Bus call
  uint64_t lastSnapshot_ = 0;
  std::map<uint64_t, std::shared_ptr<PendingReply>> snapshots_;
  std::optional<SnapshotFailure> lastSnapshotFailure_;
  std::vector<sdbus::Slot> matches_;
  ObjectMirror mirror_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> stopping_{false};
  std::mutex shutdownMutex_;
  std::atomic<int> watchers_{0};
  std::atomic<bool> agentRegistered_{false};
  std::atomic<bool> cancelled_{false};
  mutable std::mutex pendingMutex_;  // taken briefly, never around a D-Bus call
  std::chrono::steady_clock::time_point releaseDeadline_;
  std::vector<std::weak_ptr<PendingReply>> pendingReplies_;
  // The proxies of the cancellable calls, one per object, kept until the loop has ended: a reply
  // handler may still be finishing on the loop thread when its caller has its answer.
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> cancellableProxies_;
  std::set<std::string> pairingWanted_;
  std::thread loopThread_;

  // Shared with the event thread, which may outlive this object by one batch when the last
  // reference to it is dropped by a handler (the thread reaper then joins it).
  std::shared_ptr<EventQueue> queue_;
  std::thread eventThread_;
};

}  // namespace quorvane::ble::bluez
