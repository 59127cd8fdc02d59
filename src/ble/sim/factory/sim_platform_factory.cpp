// quorvane_relay built with the simulated backend: the default world, one paired echo gadget.
#include "ble/platform_factory.h"
#include "ble/sim/sim_platform.h"

namespace quorvane::ble {

std::unique_ptr<Platform> CreatePlatform() {
  auto platform = std::make_unique<sim::SimPlatform>();
  platform->RecordWrites(false);
  return platform;
}

}  // namespace quorvane::ble
