#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the normal build, then AddressSanitizer with
# UBSan, then ThreadSanitizer, each in its own build directory, then a Release build of the whole
# tree with its unit tests, then the Windows cross-build (mingw-w64) with its tests under Wine,
# then the arm64 cross-build with its tests under qemu-user, then the release artifacts
# (scripts/package.sh, reusing the release, windows and arm64 builds) checked and installed, then
# the bridge against a real bluetoothd in a VM. Warnings are errors in every build made here.
# Usage: scripts/test.sh [plain] [asan] [tsan] [release] [windows] [arm64] [package] [realstack]
# (default: all)
# "realstack" boots a VM with a real bluetoothd (tests/realstack/README.md); it needs root and
# Debian's package archive, and skips with a message where QEMU cannot start.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh test

configs=("$@")
if ((${#configs[@]} == 0)); then
  configs=(plain asan tsan release windows arm64 package realstack)
fi

build_config() {
  local dir=$1
  shift
  cmake --no-warn-unused-cli -S . -B "$dir" -G Ninja -DQUORVANE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
}

run_config() {
  build_config "$@"
  (cd "$1" && ctest --output-on-failure --timeout 600 -j2 --label-exclude realstack)
}

for config in "${configs[@]}"; do
  echo "=== $config ==="
  started=$SECONDS
  case $config in
    plain) run_config build ;;
    asan) run_config build-asan -DQUORVANE_SANITIZE=address ;;
    tsan)
      # sdbus-c++ is not built with ThreadSanitizer: see tests/tsan.supp.
      TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
        run_config build-tsan -DQUORVANE_SANITIZE=thread
      ;;
    release)
      build_config build-release -DCMAKE_BUILD_TYPE=Release
      (cd build-release && ctest --output-on-failure --timeout 600 -j2 --label-regex unit)
      ;;
    windows)
      # The Windows programs and tests under Wine, each in a private network namespace.
      # Release, as scripts/package.sh builds it, so that either reuses the other's build.
      build_config build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUORVANE_BACKEND=winrt \
        -DCMAKE_BUILD_TYPE=Release
      (cd build-windows && ctest --output-on-failure --timeout 600 --label-regex windows)
      ;;
    arm64)
      # The Raspberry Pi build: arm64, cross-built with Debian's multiarch packages, its unit tests
      # and a few process tests under qemu-user (tests/arm64/arm64_tests.cmake). Release, so that
      # the arm64 package is made from this build.
      cmake --no-warn-unused-cli -S . -B build-arm64 -G Ninja -DQUORVANE_WERROR=ON \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
      cmake --build build-arm64 --target quorvane_relay quorvane_relay_sim quorvane_tests
      (cd build-arm64 && ctest --output-on-failure --timeout 900 -j2 --label-regex arm64)
      ;;
    package)
      # The zip and the Debian packages: lintian, an install in a clean Debian 12 root (made
      # once with debootstrap, kept under /var/cache/quorvane-test), the programs under Wine.
      ./scripts/package.sh
      tests/package/check_packages.sh dist build-windows/package-wine-prefix
      ;;
    realstack)
      build_config build
      (cd build && ctest --output-on-failure --label-regex realstack)
      ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "=== $config: $((SECONDS - started)) s ==="
done
echo "=== all tests passed ==="
