#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the normal build, then AddressSanitizer with
# UBSan, then ThreadSanitizer, each in its own build directory.
# Usage: scripts/test.sh [plain] [asan] [tsan]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

configs=("$@")
if ((${#configs[@]} == 0)); then
  configs=(plain asan tsan)
fi

run_config() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j2)
}

for config in "${configs[@]}"; do
  echo "=== $config ==="
  case $config in
    plain) run_config build ;;
    asan) run_config build-asan -DQUORVANE_SANITIZE=address ;;
    tsan) run_config build-tsan -DQUORVANE_SANITIZE=thread ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
done
echo "=== all tests passed ==="
