#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quorvane needs (and nc,
# which the README uses to talk to the bridge), the Windows cross-build and Wine included, and the
# arm64 cross-build with qemu-user.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsdbus-c++-dev libsystemd-dev
  dbus dbus-daemon python3 python3-dbus python3-dbusmock python3-gi
  iproute2 util-linux tmux socat procps clang-format netcat-openbsd
  qemu-system-x86 kmod cpio xz-utils
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 wine64
)

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

# --- arm64 cross-build (scripts/test.sh arm64) -----------------------------------------------
# Debian's cross compiler, the arm64 development packages beside this machine's (multiarch) and
# qemu-user to run what it builds. The architecture is added once; the apt-get update below runs
# whenever a package is missing, as the arm64 ones are right after adding it.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
packages+=(
  g++-aarch64-linux-gnu qemu-user-static
  libsdbus-c++-dev:arm64 libsystemd-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
# ---------------------------------------------------------------------------------------------

missing=()
for p in "${packages[@]}"; do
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
