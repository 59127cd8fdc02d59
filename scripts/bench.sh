#!/usr/bin/env bash
# Builds the relay benchmark (Release, in build-bench) and runs it inside a private network
# namespace where only loopback exists: the bridge broadcasts UDP, which must not leave the
# machine. Takes about a minute and a half.
# Usage: scripts/bench.sh [--quick] [--runs=N] [--mib=N] [--paced-runs=N] [--paced-kib=N]
#                         [--samples=N]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target quorvane_relay_bench
exec tests/process/in_netns.sh build-bench/bench/quorvane_relay_bench "$@"
