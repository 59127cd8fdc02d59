#!/usr/bin/env python3
"""Runs the bridge against a real BlueZ stack: bluetoothd with two virtual LE controllers in a
QEMU VM booting Debian's kernel (see README.md in this directory).

Exit status: 0 every check passed, 1 a check failed or the harness could not run, 77 QEMU
cannot start on this machine (the only reason to skip).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import image

HERE = Path(__file__).resolve().parent
SKIP = 77
QEMU = os.environ.get("QUORVANE_REALSTACK_QEMU", "qemu-system-x86_64")
KERNEL_ARGS = ("console=ttyS0 quiet panic=-1 cryptomgr.notests=1 mitigations=off rodata=off "
               "tsc=reliable")


def log(msg):
    print(f"[realstack] {msg}", flush=True)


def qemu_problem():
    """Why QEMU cannot start here, or None when it can."""
    if not shutil.which(QEMU):
        return f"{QEMU} is not installed (scripts/setup.sh installs qemu-system-x86)"
    try:
        r = subprocess.run([QEMU, "-M", "pc", "-accel", "tcg", "-display", "none", "-nodefaults",
                            "-S", "-monitor", "stdio"], input="quit\n", text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    except subprocess.TimeoutExpired:
        return f"{QEMU} did not answer its monitor within 60 s"
    if r.returncode != 0:
        return f"{QEMU} cannot start: {r.stdout.strip()[-500:]}"
    return None


def relay_uses_bluez(relay: Path):
    return relay.is_file() and b"org.bluez" in relay.read_bytes()


def runtime_libraries(binary: Path, base_libs):
    """The shared libraries the binary loads that the base image does not have."""
    out = subprocess.run(["ldd", str(binary)], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    libs = []
    for name, path in re.findall(r"^\s*(\S+) => (/\S+)", out, re.M):
        if name not in base_libs:
            libs.append(Path(path))
    return libs


def make_overlay(work: Path, mode: str, relay: Path, base_libs, debug: bool, eatt: bool,
                 phases):
    """A second cpio archive with /init, the VM-side scripts and the program under test; the
    kernel unpacks it over the cached base image."""
    root = work / "overlay"
    (root / "realstack").mkdir(parents=True)
    shutil.copy2(HERE / "vm" / "init", root / "init")
    (root / "init").chmod(0o755)
    for script in ("driver.py", "peripheral.py", "probe.py"):
        shutil.copy2(HERE / "vm" / script, root / "realstack" / script)
    if mode == "probe":
        # The probe asks for the default agent role, which the gadget must keep; the bridge
        # never asks for it, and runs without this rule to show that.
        policy = root / "etc" / "dbus-1" / "system.d"
        policy.mkdir(parents=True)
        shutil.copy2(HERE / "vm" / "quorvane-realstack.conf", policy / "quorvane-realstack.conf")
    bt = root / "etc" / "bluetooth"
    bt.mkdir(parents=True)
    conf = (HERE / "vm" / "main.conf").read_text()
    if eatt:
        conf = conf.replace("Channels = 1", "Channels = 3")
    (bt / "main.conf").write_text(conf)
    config = {"mode": mode, "debug": debug, "phases": phases}
    (root / "realstack" / "config.json").write_text(json.dumps(config))
    if mode == "relay":
        libdir = root / "realstack" / "relay" / "lib"
        libdir.mkdir(parents=True)
        shutil.copy2(relay, root / "realstack" / "relay" / "quorvane_relay")
        for lib in runtime_libraries(relay, base_libs):
            shutil.copy2(lib, libdir / lib.name)
    out = work / "overlay.cpio"
    with open(out, "wb") as f:
        find = subprocess.Popen(["find", ".", "-mindepth", "1"], cwd=root, stdout=subprocess.PIPE)
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=root,
                       stdin=find.stdout, stdout=f, check=True)
        find.wait()
    return out


def boot(vmlinux: Path, initrd: Path, work: Path, timeout: float):
    """Boots the VM, echoing its console; returns the console text (None on timeout)."""
    console = work / "console.log"
    argv = [QEMU, "-M", "pc", "-accel", "tcg", "-cpu", "max", "-m", "1024", "-smp", "2",
            "-display", "none", "-nodefaults", "-no-user-config", "-no-reboot", "-nic", "none",
            "-serial", "stdio", "-serial", f"file:{work / 'vm-logs.txt'}",
            "-kernel", str(vmlinux), "-initrd", str(initrd), "-append", KERNEL_ARGS]
    log(f"booting: {' '.join(argv)}")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    lines = []

    def pump():
        with open(console, "wb") as f:
            for raw in proc.stdout:
                f.write(raw)
                f.flush()
                text = raw.decode(errors="replace").rstrip("\r\n")
                lines.append(text)
                print(f"vm| {text}", flush=True)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        reader.join(5)
        return None, lines
    reader.join(5)
    return proc.returncode, lines


def split_logs(work: Path):
    """The VM copies its logs to the second serial port as '===== name =====' sections."""
    path = work / "vm-logs.txt"
    if not path.exists():
        return []
    names = []
    current = None
    for raw in path.read_bytes().split(b"\n"):
        m = re.fullmatch(rb"===== (\S+) =====", raw)
        if m:
            if current:
                current.close()
            names.append(m[1].decode())
            current = open(work / m[1].decode(), "wb")
        elif current:
            current.write(raw + b"\n")
    if current:
        current.close()
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relay", type=Path, help="the quorvane_relay binary to test")
    parser.add_argument("--mode", choices=["auto", "probe", "relay"], default="auto",
                        help="relay: the bridge; probe: a minimal in-VM central; auto: relay "
                             "when the binary has the BlueZ backend, else probe")
    parser.add_argument("--cache", type=Path,
                        default=Path(os.environ.get("QUORVANE_REALSTACK_CACHE",
                                                    Path.home() / ".cache/quorvane-realstack")))
    parser.add_argument("--out", type=Path, help="keep the console and logs here")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for the VM run")
    parser.add_argument("--debug", action="store_true", help="bluetoothd -d, btmon and the bridge's traffic dump in the logs")
    parser.add_argument("--eatt", action="store_true",
                        help="let the gadget offer Enhanced ATT (3 bearers), as BlueZ does by "
                             "default; shows writes and notifications arriving out of order")
    parser.add_argument("--phases", help="relay mode: comma-separated subset of echo, keepalive, "
                                          "loss, restart, stop, notify (linking up, the beacon "
                                          "and the client always run); default all")
    args = parser.parse_args()
    started = time.monotonic()

    problem = qemu_problem()
    if problem:
        print(f"SKIP: {problem}", flush=True)
        return SKIP
    if os.geteuid() != 0:
        print("FAIL: building the VM image needs root (it unpacks packages with their owners "
              "and byte-compiles Python in a chroot)", flush=True)
        return 1

    mode = args.mode
    if mode == "auto":
        mode = "relay" if args.relay and relay_uses_bluez(args.relay) else "probe"
        if mode == "probe":
            log("quorvane_relay has no BlueZ backend yet: proving the stack with the probe "
                "central only")
    if mode == "relay" and not (args.relay and relay_uses_bluez(args.relay)):
        print(f"FAIL: {args.relay} is not a quorvane_relay built with the BlueZ backend")
        return 1

    try:
        vmlinux, base, base_libs = image.build(args.cache)
    except image.ImageError as e:
        print(f"FAIL: could not build the VM image: {e}", flush=True)
        return 1
    log(f"image ready after {time.monotonic() - started:.1f} s")

    work = Path(tempfile.mkdtemp(prefix="quorvane-realstack-"))
    try:
        phases = [p for p in (args.phases or "").split(",") if p]
        overlay = make_overlay(work, mode, args.relay, set(base_libs), args.debug, args.eatt,
                               phases)
        initrd = work / "initrd.cpio"
        with open(initrd, "wb") as out:
            for part in (base, overlay):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
        boot_started = time.monotonic()
        code, lines = boot(vmlinux, initrd, work, args.timeout)
        names = split_logs(work)
        result = [line for line in lines if line.startswith("REALSTACK RESULT:")]
        log(f"VM ran {time.monotonic() - boot_started:.1f} s; "
            f"total {time.monotonic() - started:.1f} s")
        if args.out:
            args.out.mkdir(parents=True, exist_ok=True)
            for old in args.out.iterdir():  # an earlier run's logs
                if old.is_file() and old.suffix in (".log", ".hex", ".txt"):
                    old.unlink()
            for name in ["console.log", "vm-logs.txt", *names]:
                if (work / name).exists():
                    shutil.copy2(work / name, args.out / name)
            log(f"logs kept in {args.out}")
        passed = bool(result) and result[-1].startswith("REALSTACK RESULT: PASS")
        if not passed:
            for name in names:
                print(f"----- {name} -----")
                print((work / name).read_text(errors="replace")[-20000:])
            if code is None:
                print(f"FAIL: the VM did not finish within {args.timeout:.0f} s")
            elif not result:
                print(f"FAIL: the VM stopped (QEMU status {code}) without a result line")
            else:
                print(f"FAIL: {result[-1]}")
            return 1
        print(result[-1])
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
