#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "ble/platform.h"

namespace quorvane::ble {

// Keeps a handler that platform threads run to the life of its registration. Removing a
// registration only promises that no delivery starts afterwards: one under way on a platform
// thread may still run. The link's handlers use the link context, which the bridge destroys
// once the link is released, so their release must also wait for a delivery under way.
// Deliveries run one at a time inside the gate; none of them waits on the thread that closes it.
class HandlerGate {
 public:
  // Runs the delivery unless the gate is closed.
  template <typename Delivery>
  void Run(Delivery&& delivery) {
    std::lock_guard lock(mutex_);
    if (open_) std::forward<Delivery>(delivery)();
  }

  // Waits for a delivery under way; none runs afterwards.
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

// The registration of a handler that runs inside gate: removing it removes the handler, then
// closes the gate, even when the removal fails.
inline EventRegistration GatedRegistration(std::shared_ptr<HandlerGate> gate,
                                           EventRegistration registration) {
  auto inner = std::make_shared<EventRegistration>(std::move(registration));
  return EventRegistration([gate = std::move(gate), inner] {
    struct CloseAfter {
      HandlerGate& Gate;
      ~CloseAfter() { Gate.Close(); }
    } closeAfter{*gate};
    inner->Remove();
  });
}

}  // namespace quorvane::ble
