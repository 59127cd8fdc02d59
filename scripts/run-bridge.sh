#!/usr/bin/env bash
# Sets up the machine, builds the bridge and runs it with the given arguments. Without a
# Bluetooth adapter on this machine it runs the same bridge on the simulated gadget instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh run
cmake -S . -B build -G Ninja >/dev/null
# Only the program that runs is built here; the tests are built by scripts/test.sh.
if compgen -G "/sys/class/bluetooth/hci*" >/dev/null; then
  cmake --build build --target quorvane_relay
  exec ./build/quorvane_relay "$@"
fi
cmake --build build --target quorvane_relay_sim
echo "(No Bluetooth adapter on this machine: running the bridge on the simulated gadget, build/quorvane_relay_sim.)"
exec ./build/quorvane_relay_sim "$@"
