#!/usr/bin/env bash
# Installs the Debian packages a job needs. Profiles:
#   run      building and running the bridge (and nc, which the README uses to talk to it)
#   package  building the release artifacts (scripts/package.sh): the Windows cross-build,
#            Debian package tools, lintian, debootstrap for the install test, zip, Wine
#   test     everything the tests need: run, package, and the test tools (the default)
# Usage: scripts/setup.sh [run|package|test]...
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

run_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libsdbus-c++-dev libsystemd-dev netcat-openbsd
)
package_packages=(
  "${run_packages[@]}"
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  dpkg-dev fakeroot lintian debootstrap zip unzip wine64 iproute2 util-linux systemd
  groff-base man-db
)
test_packages=(
  "${package_packages[@]}"
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-daemon python3 python3-dbus python3-dbusmock python3-gi
  tmux socat procps clang-format
  qemu-system-x86 kmod cpio xz-utils
)

profiles=("$@")
if ((${#profiles[@]} == 0)); then
  profiles=(test)
fi
packages=()
for profile in "${profiles[@]}"; do
  case $profile in
    run) packages+=("${run_packages[@]}") ;;
    package) packages+=("${package_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    *) echo "unknown profile: $profile (run, package or test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "[setup] installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
