#!/usr/bin/env bash
# Checks the artifacts in dist/ (scripts/package.sh): every Debian package passes lintian
# without errors; the amd64 package installs with its dependencies in a clean Debian 12 root
# and its program answers --version there, its user exists and its unit verifies; both programs
# of the Windows zip answer --version under Wine, in a private network namespace.
# The clean root is made once with debootstrap and kept under $QUORVANE_ROOT_CACHE
# (default /var/cache/quorvane-test); each run installs into a copy of it. Needs root.
# Usage: tests/package/check_packages.sh DIST-DIR WINE-PREFIX-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
dist=$(cd "$1" && pwd)
mkdir -p "$2"
wine_prefix=$(cd "$2" && pwd)  # Wine takes only an absolute prefix
cache=${QUORVANE_ROOT_CACHE:-/var/cache/quorvane-test}
clean_root=$cache/bookworm-amd64

# The Debian 12 archive this machine's apt is set up with (the first that serves bookworm/main).
bookworm_mirror() {
  apt-cache policy dpkg | awk '$3 == "bookworm/main" { print $2; exit }'
}

fail() {
  echo "[check] FAILED: $*" >&2
  exit 1
}

version=$(tr -d '\n' <"$repo/build-release/quorvane-version.txt")
deb=$dist/quorvane-relay_${version}-1_amd64.deb
zip=$dist/quorvane-$version-windows-x64.zip
[[ -f $deb && -f $zip ]] || fail "missing $deb or $zip"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

echo "[check] lintian"
for package in "$dist"/quorvane-relay_*.deb; do
  # Errors fail the check; warnings are printed for the reader.
  # Its exit status is 1 for errors; anything else but 0 (a time-out) means no verdict.
  status=0
  report=$(timeout 1200 lintian --tag-display-limit 0 --allow-root "$package") || status=$?
  [[ -z $report ]] || echo "$report"
  if ((status != 0 && status != 1)); then fail "lintian did not finish (status $status)"; fi
  if ((status == 1)) || grep -q '^E: ' <<<"$report"; then
    fail "lintian errors in $(basename "$package")"
  fi
done

echo "[check] unit file"
unpacked=$(mktemp -d)
chroot_dir=$(mktemp -d "$cache/install.XXXXXX" 2>/dev/null || true)
cleanup() {
  rm -rf "$unpacked"
  if [[ -n ${chroot_dir:-} && -d $chroot_dir ]]; then
    umount -R "$chroot_dir/proc" 2>/dev/null || true
    rm -rf --one-file-system "$chroot_dir"
  fi
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$unpacked"
# The unit refers to /usr/bin/quorvane_relay: verify it against the unpacked tree's program.
unit=$unpacked/lib/systemd/system/quorvane-relay@.service
sed "s|/usr/bin/quorvane_relay|$unpacked/usr/bin/quorvane_relay|" "$unit" \
  >"$unpacked/quorvane-relay@Test.service"
out=$(timeout 60 systemd-analyze verify --man=no "$unpacked/quorvane-relay@Test.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
# Lines about units of the machine itself are not the unit's.
if grep -v '^/\(usr/\)\?lib/systemd/system/[^q]' <<<"$out" | grep -q .; then
  fail "systemd-analyze verify: $out"
fi

echo "[check] man page"
groff_out=$(gzip -dc "$unpacked/usr/share/man/man1/quorvane_relay.1.gz" | groff -ww -z -man 2>&1)
[[ -z $groff_out ]] || fail "groff warnings: $groff_out"

echo "[check] install in a clean Debian 12 root"
mkdir -p "$cache"
if [[ ! -f $clean_root/etc/debian_version ]]; then
  echo "[check] making the clean root with debootstrap (once; 10-30 minutes on a busy machine)"
  rm -rf --one-file-system "$clean_root.tmp"
  mirror=$(bookworm_mirror)
  [[ -n $mirror ]] || fail "no Debian 12 archive among apt's sources for debootstrap"
  timeout 2400 debootstrap --variant=minbase bookworm "$clean_root.tmp" "$mirror" >/dev/null ||
    fail "debootstrap"
  cp -L /etc/resolv.conf "$clean_root.tmp/etc/resolv.conf"
  timeout 600 chroot "$clean_root.tmp" apt-get update -qq || fail "apt-get update in the root"
  mv "$clean_root.tmp" "$clean_root"
fi
[[ -d $chroot_dir ]] || chroot_dir=$(mktemp -d "$cache/install.XXXXXX")
cp -a "$clean_root/." "$chroot_dir/"
cp "$deb" "$chroot_dir/tmp/"
# Name resolution for apt inside the root: Debian's archive is reached by name.
cp -L /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
mount -t proc proc "$chroot_dir/proc"
in_root() {
  timeout 600 chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive "$@"
}
if ! in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" \
  >"$unpacked/apt.log" 2>&1; then
  cat "$unpacked/apt.log" >&2
  fail "apt-get install of the package in the clean root"
fi
for file in /usr/bin/quorvane_relay /usr/bin/quorvane_relay_sim \
  /usr/share/man/man1/quorvane_relay.1.gz /lib/systemd/system/quorvane-relay@.service \
  /usr/share/doc/quorvane-relay/copyright /usr/share/doc/quorvane-relay/changelog.Debian.gz; do
  [[ -e $chroot_dir$file ]] || fail "$file is not installed"
done
in_root id quorvane-relay | grep -q '(bluetooth)' || fail "user quorvane-relay not in group bluetooth"
for program in quorvane_relay quorvane_relay_sim; do
  answer=$(in_root "/usr/bin/$program" --version) || fail "$program --version in the root"
  [[ $answer == "$program $version" ]] || fail "$program --version said: $answer"
done

echo "[check] Windows programs under Wine"
unzip -q "$zip" -d "$unpacked/zip"
windir=$unpacked/zip/quorvane-$version-windows-x64
[[ -f $windir/README.txt && -f $windir/licenses/LICENSE-quorvane.txt ]] || fail "zip contents"
grep -q $'\r$' "$windir/README.txt" || fail "README.txt without CRLF line ends"
for program in quorvane_relay quorvane_relay_sim; do
  answer=$(timeout 120 "$repo/tests/process/in_netns.sh" sh -c \
    '"$1" "$2" create && "$1" "$2" run "$3" --version' sh \
    "$repo/tests/windows/wine.sh" "$wine_prefix" "$windir/$program.exe" | tr -d '\r') ||
    fail "$program.exe --version under Wine"
  [[ $answer == "$program $version" ]] || fail "$program.exe --version said: $answer"
done
echo "[check] packages passed"
