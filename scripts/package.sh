#!/usr/bin/env bash
# Builds the release artifacts into dist/: the Windows zip, the Debian packages for amd64 and
# (when the arm64 cross-build is set up) arm64, and SHA256SUMS over them. The build directories
# are the ones scripts/test.sh uses with the same options, so either reuses the other's build.
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=$root/dist
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

configure() {
  local dir=$1
  shift
  # --no-warn-unused-cli: a build directory made before keeps its toolchain, and CMake would
  # otherwise warn that the toolchain given again went unused.
  cmake --no-warn-unused-cli -S . -B "$dir" -G Ninja -DQUORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    "$@" >/dev/null
  cmake --build "$dir" --target quorvane_relay quorvane_relay_sim
}

version_of() {
  tr -d '\n' <"$1/quorvane-version.txt"
}

# gzip as Debian wants it: best compression, no name or time stamp in the header.
gz() {
  gzip -9n "$@"
}

# The Debian package for one architecture from one build directory. The package's own revision
# is 1: a change of the packaging alone would raise it.
build_deb() {
  local arch=$1 dir=$2
  local version deb_version stage
  version=$(version_of "$dir")
  deb_version=$version-1
  stage=$work/deb-$arch

  DESTDIR=$stage/root cmake --install "$dir" --prefix /usr --strip >/dev/null
  local pkg=$stage/root doc=$stage/root/usr/share/doc/quorvane-relay
  # Debian 12 keeps units under /lib.
  mkdir -p "$pkg/lib"
  mv "$pkg/usr/lib/systemd" "$pkg/lib/systemd"
  rmdir --ignore-fail-on-non-empty "$pkg/usr/lib"
  gz "$pkg/usr/share/man/man1/quorvane_relay.1"
  ln -s quorvane_relay.1.gz "$pkg/usr/share/man/man1/quorvane_relay_sim.1.gz"
  gz "$doc/linux-bluez.md"
  {
    sed "/^@EXPAT@$/,\$d" packaging/debian/copyright.in
    # The licence text as a copyright field's continuation lines.
    sed -e 's/^$/./' -e 's/^/ /' LICENSE
    echo
    # sdbus-c++'s own paragraphs (its copyright header, Files and License), as Debian ships them.
    sed -n '/^$/,$p' /usr/share/doc/libsdbus-c++1/copyright | sed '1d' |
      sed -e 's|^Files: \*$|Files: sdbus-c++/*\nComment: the library, from package libsdbus-c++1, linked at run time|' \
          -e '/^Files: debian\/\*$/,/^$/d'
  } >"$doc/copyright"
  {
    echo "quorvane-relay ($deb_version) bookworm; urgency=medium"
    echo
    echo "  * Quorvane $version."
    echo
    echo " -- The Quorvane developers <developers@quorvane.org>  $(git log -1 --format=%aD)"
  } | gz >"$doc/changelog.Debian.gz"

  mkdir -p "$pkg/DEBIAN"
  install -m 755 packaging/debian/postinst packaging/debian/postrm "$pkg/DEBIAN/"
  # Dependencies from the shared libraries the programs actually link, for the target
  # architecture (its libraries installed by multiarch for a cross-build).
  mkdir -p "$stage/debian"
  printf 'Source: quorvane-relay\n\nPackage: quorvane-relay\nArchitecture: any\n' \
    >"$stage/debian/control"
  local depends
  depends=$(cd "$stage" && dpkg-architecture -a"$arch" -c dpkg-shlibdeps -O \
    root/usr/bin/quorvane_relay root/usr/bin/quorvane_relay_sim 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  [[ -n $depends ]] || { echo "dpkg-shlibdeps found no dependencies for $arch" >&2; return 1; }
  sed -e "s/@DEB_VERSION@/$deb_version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)/" \
    packaging/debian/control.in >"$pkg/DEBIAN/control"
  (cd "$pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  find "$pkg" -type d -exec chmod 755 {} +
  find "$pkg" -type f ! -path '*/DEBIAN/post*' ! -path '*/usr/bin/*' -exec chmod 644 {} +

  dpkg-deb --root-owner-group -Zxz --build "$pkg" \
    "$dist/quorvane-relay_${deb_version}_$arch.deb" >/dev/null
  echo "[package] dist/quorvane-relay_${deb_version}_$arch.deb"
}

# The Windows zip: both programs as the Windows build makes them, a readme with CRLF line ends,
# and the licence texts of what the programs link statically.
build_zip() {
  local dir=$1
  local version name stage
  version=$(version_of "$dir")
  name=quorvane-$version-windows-x64
  stage=$work/zip

  mkdir -p "$stage/$name/licenses"
  cp "$dir/quorvane_relay.exe" "$dir/quorvane_relay_sim.exe" "$stage/$name/"
  sed "s/@VERSION@/$version/; s/\$/\r/" packaging/windows/README.txt >"$stage/$name/README.txt"
  sed 's/$/\r/' LICENSE >"$stage/$name/licenses/LICENSE-quorvane.txt"
  # The GCC runtime (libstdc++, libgcc, with the GCC Runtime Library Exception) and the
  # mingw-w64 runtime with winpthreads, as Debian's packages of them state their licences.
  sed 's/$/\r/' /usr/share/doc/gcc-mingw-w64-base/copyright \
    >"$stage/$name/licenses/gcc-runtime.txt"
  sed 's/$/\r/' /usr/share/doc/mingw-w64-x86-64-dev/copyright \
    >"$stage/$name/licenses/mingw-w64-runtime-and-winpthreads.txt"
  rm -f "$dist/$name.zip"
  (cd "$stage" && find "$name" -exec touch -d "@$(git -C "$root" log -1 --format=%ct)" {} + &&
    zip -qrX "$dist/$name.zip" "$name")
  echo "[package] dist/$name.zip"
}

mkdir -p "$dist"
rm -f "$dist"/quorvane-*.zip "$dist"/quorvane-relay_*.deb "$dist/SHA256SUMS"

configure build-release
configure build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUORVANE_BACKEND=winrt
if [[ $(version_of build-release) != "$(version_of build-windows)" ]]; then
  echo "build-release and build-windows were configured from different versions" >&2
  exit 1
fi
build_zip build-windows
build_deb amd64 build-release
if [[ -f cmake/aarch64-linux-gnu.cmake ]]; then
  configure build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
  build_deb arm64 build-arm64
else
  echo "[package] no arm64 package: cmake/aarch64-linux-gnu.cmake (the arm64 cross-build) is missing"
fi
(cd "$dist" && sha256sum quorvane-*.zip quorvane-relay_*.deb >SHA256SUMS)
echo "[package] dist/SHA256SUMS"
