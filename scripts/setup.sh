#!/usr/bin/env bash
# Installs the Debian packages a job needs. Profiles:
#   run      building and running the bridge (and nc, which the README uses to talk to it)
#   package  building the release artifacts (scripts/package.sh): the Windows cross-build, the
#            arm64 cross-build (Debian's multiarch packages), Debian package tools, lintian,
#            debootstrap for the install test, zip, Wine
#   test     everything the tests need: run, package, and the test tools, qemu-user for the
#            arm64 build's tests (the default)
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
  g++-aarch64-linux-gnu libsdbus-c++-dev:arm64 libsystemd-dev:arm64
  dpkg-dev fakeroot lintian debootstrap zip unzip wine64 iproute2 util-linux systemd
  groff-base man-db
)
test_packages=(
  "${package_packages[@]}"
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtest-dev:arm64 libgmock-dev:arm64 qemu-user-static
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

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

# The arm64 cross-build takes the arm64 development packages beside this machine's (multiarch):
# the architecture is added once, and the apt-get update below runs whenever a package is
# missing, as the arm64 ones are right after adding it.
if printf '%s\n' "${packages[@]}" | grep -q ':arm64$' &&
  ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "[setup] installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
