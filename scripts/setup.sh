#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quorvane needs (and nc,
# which the README uses to talk to the bridge), the Windows cross-build and Wine included.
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

missing=()
for p in "${packages[@]}"; do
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
