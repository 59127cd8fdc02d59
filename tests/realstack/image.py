"""Builds and caches the real-stack VM's kernel and base image from Debian's archive.

Everything comes from the host's apt configuration at run time: the kernel that
linux-image-amd64 points to, a handful of its modules, and the userspace closure of
bluez, dbus and Python. Nothing binary lives in the repository; the results are cached
under the cache directory, keyed by the exact package versions and this file's content,
so a warm run only asks apt for the versions and reuses the image.

Needs root: it unpacks packages with their owners and byte-compiles Python in a chroot.
"""

import concurrent.futures
import hashlib
import json
import lzma
import re
import shutil
import struct
import subprocess
import tempfile
import time
from pathlib import Path

# Userspace of the VM. libsdbus-c++1 and libsystemd0 are what the bridge links against.
USERSPACE_PACKAGES = [
    "bluez", "bluez-test-tools", "dbus", "python3-dbus", "python3-gi", "kmod",
    "busybox-static", "libsdbus-c++1",
]

# Pulled in by dependencies but not needed in a VM that runs no maintainer scripts;
# left out to keep the image small (perl alone is a quarter of it).
SKIPPED_PACKAGES = {
    "perl", "perl-base", "perl-modules-5.36", "libperl5.36", "libfile-find-rule-perl",
    "libnumber-compare-perl", "libtext-glob-perl", "usrmerge", "debconf", "adduser",
    "udev", "dpkg", "tar", "passwd", "libasound2-data", "init-system-helpers",
    "sysvinit-utils", "lsb-base",
}

# Kernel modules, loaded in this order (each after its own dependencies). The emulated
# controller does AES and CMAC through AF_ALG; ECDH key generation needs a seeded DRBG,
# whose jitter entropy source needs SHA-3.
KERNEL_MODULES = [
    "sha512_generic", "ctr", "sha3_generic", "jitterentropy_rng", "drbg",
    "af_alg", "algif_hash", "algif_skcipher", "ecb", "cmac", "bluetooth", "hci_vhci",
]

# Trees that nothing in the VM reads.
PRUNED_PATHS = [
    "usr/share/doc", "usr/share/man", "usr/share/info", "usr/share/locale",
    "usr/share/lintian", "usr/lib/x86_64-linux-gnu/gconv",
    # Bus activation would answer calls to a stopped bluetoothd with a failed launch.
    "usr/share/dbus-1/system-services", "usr/share/bug", "usr/share/zsh", "usr/share/bash-completion",
    "usr/lib/python3.11/test", "usr/lib/python3.11/idlelib", "usr/lib/python3.11/tkinter",
    "usr/lib/python3.11/ensurepip", "usr/lib/python3.11/lib2to3", "usr/lib/python3.11/pydoc_data",
]


class ImageError(Exception):
    """The image could not be built (archive unreachable, package missing, ...)."""


def _run(cmd, timeout=300, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    try:
        return subprocess.run(cmd, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        raise ImageError(f"{' '.join(map(str, cmd))} did not finish within {timeout} s") from e
    except subprocess.CalledProcessError as e:
        raise ImageError(f"{' '.join(map(str, cmd))} failed ({e.returncode}): "
                         f"{(e.stderr or '').strip()[-2000:]}") from e


_T0 = time.monotonic()


def _log(msg):
    print(f"[realstack {time.monotonic() - _T0:6.1f}s] {msg}", flush=True)


class Archive:
    """apt look-ups and downloads against the host's configured Debian archive."""

    def __init__(self, cache: Path):
        self.debs = cache / "debs"
        self.debs.mkdir(parents=True, exist_ok=True)
        self._cache = cache
        self._updated = False
        self._empty_status = cache / "empty-dpkg-status"
        self._empty_status.touch()

    def _update(self):
        if not self._updated:
            _log("apt-get update")
            _run(["apt-get", "update", "-qq"])
            self._updated = True

    def _simulate(self, packages):
        # An empty dpkg status makes apt list the whole closure, not just what the host lacks.
        return _run(["apt-get", "-s", "-q", "install", "--no-install-recommends",
                     "-o", f"Dir::State::status={self._empty_status}",
                     "-o", "Debug::NoLocking=1", *packages]).stdout

    def closure(self, packages):
        """[(name, version, arch)] of everything the packages need, in install order."""
        try:
            out = self._simulate(packages)
        except ImageError:
            self._update()
            out = self._simulate(packages)
        found = re.findall(r"^Inst (\S+) \((\S+) .*?\[(\S+)\]\)", out, re.M)
        if not found:
            raise ImageError(f"apt resolved nothing for {packages}")
        return found

    def resolve(self):
        """(kernel package, userspace packages), each (name, version, arch). Reuses the last
        answer while apt's package lists and sources are unchanged: apt is slow to ask."""
        stamp = ";".join(str(p.stat().st_mtime_ns) for p in [
            Path("/var/lib/apt/lists"), Path("/etc/apt/sources.list.d"), Path("/etc/apt")]
            if p.exists())
        saved = self._cache / "resolved.json"
        try:
            data = json.loads(saved.read_text())
            if data["stamp"] == stamp and data["recipe"] == USERSPACE_PACKAGES:
                return tuple(data["kernel"]), [tuple(p) for p in data["user"]]
        except (OSError, ValueError, KeyError):
            pass
        kernel = [p for p in self.closure(["linux-image-amd64"])
                  if re.fullmatch(r"linux-image-[0-9].*-amd64", p[0])]
        if len(kernel) != 1:
            raise ImageError("cannot tell which kernel linux-image-amd64 points to")
        user = [p for p in self.closure(USERSPACE_PACKAGES) if p[0] not in SKIPPED_PACKAGES]
        saved.write_text(json.dumps({"stamp": stamp, "recipe": USERSPACE_PACKAGES,
                                     "kernel": kernel[0], "user": user}))
        return kernel[0], user

    def deb_path(self, name, version, arch):
        return self.debs / f"{name}_{version.replace(':', '%3a')}_{arch}.deb"

    def download(self, pkgs):
        """Downloads the missing .debs of [(name, version, arch)]; returns their paths."""
        missing = [p for p in pkgs if not self.deb_path(*p).exists()]
        if missing:
            _log(f"downloading {len(missing)} packages")
            specs = [f"{n}={v}" for n, v, _ in missing]
            try:
                _run(["apt-get", "download", "-q", *specs], cwd=self.debs)
            except ImageError:
                # A stale package list names versions the mirror no longer has.
                self._update()
                _run(["apt-get", "download", "-q", *specs], cwd=self.debs)
        paths = [self.deb_path(*p) for p in pkgs]
        for p in paths:
            if not p.exists():
                raise ImageError(f"apt-get download did not produce {p.name}")
        return paths


def _unpack(deb: Path, root: Path, members=()):
    # Keep the merged-/usr symlinks: packages still ship files under /bin and /lib.
    data = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
    _run(["tar", "-x", "-C", str(root), "--keep-directory-symlink", "--wildcards", *members],
         stdin=data.stdout)
    if data.wait() != 0:
        raise ImageError(f"dpkg-deb could not read {deb.name}")


# What the module set needs of the kernel package (a tenth of it): its dependencies live in
# these directories, and depmod needs the lists of built-in modules.
KERNEL_MEMBERS = [
    "./boot/vmlinuz-*", "./lib/modules/*/modules.builtin*", "./lib/modules/*/modules.order",
    "./lib/modules/*/kernel/crypto/*", "./lib/modules/*/kernel/lib/*",
    "./lib/modules/*/kernel/net/bluetooth/*", "./lib/modules/*/kernel/net/rfkill/*",
    "./lib/modules/*/kernel/drivers/bluetooth/*",
]


def extract_vmlinux(bzimage: bytes) -> bytes:
    """The uncompressed ELF kernel inside a bzImage: QEMU boots it directly (PVH), which
    saves the in-guest decompression, seconds under emulation."""
    setup_sects = bzimage[0x1F1] or 4
    payload_offset, payload_length = struct.unpack_from("<II", bzimage, 0x248)
    start = (setup_sects + 1) * 512 + payload_offset
    payload = bzimage[start:start + payload_length]
    if not payload.startswith(b"\xfd7zXZ\x00"):
        raise ImageError("kernel payload is not xz-compressed; cannot extract vmlinux")
    elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    if not elf.startswith(b"\x7fELF"):
        raise ImageError("decompressed kernel payload is not an ELF image")
    return elf


def _module_load_order(kroot: Path, kver: str):
    _run(["depmod", "-b", str(kroot), kver])
    order = []
    for mod in KERNEL_MODULES:
        out = _run(["modprobe", "-d", str(kroot), "-S", kver, "--show-depends", mod]).stdout
        for line in out.splitlines():
            parts = line.split()
            if parts and parts[0] == "insmod":
                rel = Path(parts[1]).relative_to(kroot / "lib/modules" / kver)
                if rel not in order:
                    order.append(rel)
    return order


def _write_config_files(root: Path):
    etc = root / "etc"
    (etc / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n"
                                "messagebus:x:100:101::/nonexistent:/usr/sbin/nologin\n"
                                "quorvane:x:1000:1000::/tmp:/bin/sh\n")
    (etc / "group").write_text("root:x:0:\nmessagebus:x:101:\nbluetooth:x:102:\n"
                               "quorvane:x:1000:\n")
    (etc / "machine-id").write_text("5175766f726e616e6552656c61790001\n")
    (etc / "hostname").write_text("realstack\n")
    for d in ["proc", "sys", "dev", "run", "tmp", "root", "var/lib/bluetooth"]:
        (root / d).mkdir(parents=True, exist_ok=True)
    # libdbus and sd-bus look for the system bus under /var/run and /run respectively.
    shutil.rmtree(root / "var/run", ignore_errors=True)
    (root / "var/run").symlink_to("../run")
    (root / "tmp").chmod(0o1777)
    (root / "var/lib/bluetooth").chmod(0o700)
    _run(["ldconfig", "-r", str(root)])


def _byte_compile(root: Path):
    # Cuts each Python program's start in the VM from many seconds to about two.
    _run(["chroot", str(root), "/usr/bin/python3", "-m", "compileall", "-q",
          "/usr/lib/python3", "/usr/lib/python3.11"])


def _pack_cpio(root: Path, out: Path):
    tmp = out.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        find = subprocess.Popen(["find", ".", "-mindepth", "1"], cwd=root, stdout=subprocess.PIPE)
        _run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, stdin=find.stdout, stdout=f,
             text=False)
        find.wait()
    tmp.rename(out)


def build(cache: Path):
    """Returns (vmlinux, base.cpio, names of the shared libraries in the base image)."""
    cache.mkdir(parents=True, exist_ok=True)
    archive = Archive(cache)
    kernel, user = archive.resolve()
    kpkg = kernel[0]

    recipe = hashlib.sha256(Path(__file__).read_bytes())
    for name, version, arch in [kernel] + user:
        recipe.update(f"{name} {version} {arch}\n".encode())
    key = recipe.hexdigest()[:16]
    vmlinux = cache / f"vmlinux-{key}"
    base = cache / f"base-{key}.cpio"
    libs = cache / f"base-{key}.libs"
    if vmlinux.exists() and base.exists() and libs.exists():
        return vmlinux, base, libs.read_text().split()

    debs = archive.download([kernel] + user)
    _log(f"building the VM image ({len(debs)} packages)")
    with tempfile.TemporaryDirectory(dir=cache, prefix="build-") as tmp:
        tmp = Path(tmp)
        kroot, root = tmp / "kernel", tmp / "root"
        kroot.mkdir()
        root.mkdir()
        _unpack(debs[0], kroot, KERNEL_MEMBERS)
        kver = kpkg.removeprefix("linux-image-")
        bz = kroot / "boot" / f"vmlinuz-{kver}"
        (tmp / "vmlinux").write_bytes(extract_vmlinux(bz.read_bytes()))

        for link, target in [("bin", "usr/bin"), ("sbin", "usr/sbin"), ("lib", "usr/lib"),
                             ("lib64", "usr/lib64")]:
            (root / target).mkdir(parents=True, exist_ok=True)
            (root / link).symlink_to(target)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(_unpack, deb, root) for deb in debs[1:]]:
                f.result()
        _log("unpacked")

        moddir = root / "lib/modules" / kver
        load = []
        for rel in _module_load_order(kroot, kver):
            dst = moddir / rel
            dst.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(kroot / "lib/modules" / kver / rel, dst)
            load.append(f"/lib/modules/{kver}/{rel}")
        (root / "etc/realstack-modules").write_text("\n".join(load) + "\n")

        for p in PRUNED_PATHS:
            shutil.rmtree(root / p, ignore_errors=True)
        _write_config_files(root)
        _byte_compile(root)
        _log("byte-compiled")

        names = sorted(p.name for p in (root / "usr/lib/x86_64-linux-gnu").iterdir())
        for old in [*cache.glob("base-*"), *cache.glob("vmlinux-*")]:
            old.unlink()
        _pack_cpio(root, tmp / "base.cpio")
        (tmp / "base.cpio").rename(base)
        (tmp / "vmlinux").rename(vmlinux)
        libs.write_text("\n".join(names) + "\n")
        _log(f"image ready: {base.stat().st_size >> 20} MiB")
    # Packages of older versions are never used again.
    keep = set(debs)
    for deb in archive.debs.glob("*.deb"):
        if deb not in keep:
            deb.unlink()
    return vmlinux, base, names
