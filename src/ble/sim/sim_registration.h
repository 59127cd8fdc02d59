#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "ble/sim/sim_world.h"

namespace quorvane::ble::sim {

// A registration that erases its handler from a map of the world, unless the world or the
// object holding the map is gone. The recorded removal op may carry an injected fault.
template <typename State, typename Map>
EventRegistration Registration(const std::shared_ptr<SimWorld>& world, std::weak_ptr<State> state,
                               Map State::*map, SimToken token, std::function<void()> enter) {
  std::weak_ptr<SimWorld> weakWorld = world;
  return EventRegistration([weakWorld, state, map, token, enter = std::move(enter)] {
    std::shared_ptr<SimWorld> world = weakWorld.lock();
    if (!world) return;
    if (enter) enter();
    std::lock_guard lock(world->Mutex);
    if (auto owner = state.lock()) ((*owner).*map).erase(token);
    world->HandlersChangedLocked();
  });
}

// Adds a handler to a map of the world under the world's lock and returns the registration that
// erases it. checkLocked, when given, runs first with the lock held and may throw (a closed
// object takes no handler). Like the removal, the addition moves the world's handler counter.
template <typename State, typename Map, typename Handler>
EventRegistration AddHandler(const std::shared_ptr<SimWorld>& world,
                             const std::shared_ptr<State>& state, Map State::*map, Handler handler,
                             std::function<void()> enterOnRemove,
                             const std::function<void()>& checkLocked = {}) {
  SimToken token;
  {
    std::lock_guard lock(world->Mutex);
    if (checkLocked) checkLocked();
    token = world->NextToken++;
    ((*state).*map).emplace(token, std::move(handler));
    world->HandlersChangedLocked();
  }
  return Registration(world, std::weak_ptr<State>(state), map, token, std::move(enterOnRemove));
}

}  // namespace quorvane::ble::sim
