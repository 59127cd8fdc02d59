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

}  // namespace quorvane::ble::sim
