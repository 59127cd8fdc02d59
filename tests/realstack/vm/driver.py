"""Runs inside the real-stack VM: bluetoothd, two virtual LE controllers, the echo gadget on
hci1 and then either the probe central or the bridge (quorvane_relay) on hci0 with a TCP
client on loopback. Prints "CHECK <name>: PASS|FAIL ..." lines, then one
"REALSTACK RESULT: ..." line, and copies every log to the second serial port.

Every wait is bounded; the host bounds the whole VM as well.
"""

import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import pty
import traceback
import tty

import dbus
import dbus.exceptions

CONFIG = json.load(open("/realstack/config.json"))
LOGS = "/tmp/logs"
BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
RELAY_PORT = 2000
BEACON_PORT = 55555
BEACON = (b'{"mac":"4C:55:CC:11:22:33",\n"version":"Quorvane-AMW007-9.0.0.0, '
          b'2021-05-13T12:00:00Z, ESP32-0.1"}')
GADGET_NAME = "Quorvane-Echo"
DISCONNECT_LINE = "[-] BLE Gadget disconnected. Releasing handles to reconnect..."
BRIDGE_AGENT = "/org/quorvane/agent"
BLUEZ_DISCONNECT_HOLD = 2.0
READY_RE = r"\[\+\] BLE Encrypted & Ready \(Max PDU: (\d+) bytes\)\."
T0 = time.monotonic()


def say(line):
    print(f"[vm {time.monotonic() - T0:7.2f}s] {line}", flush=True)


class Failed(Exception):
    pass


class Proc:
    """A child process whose output (stdout and stderr together) is kept as timestamped
    lines, written to its log file as they come, and searchable with bounded waits."""

    TITLE_RE = re.compile(rb"\x1b\][02];([^\x07\x1b]*)(?:\x07|\x1b\\)")

    def __init__(self, name, argv, env=None, as_user=False, terminal=False):
        self.name = name
        self.events = []  # (monotonic time, "line" | "title" | "exit", text)
        self.cond = threading.Condition()
        self.log = open(f"{LOGS}/{name}.log", "wb")
        # The programs under test run as an ordinary user (uid 1000), as they would on a
        # desktop; see quorvane-realstack.conf for what that user may not do.
        user = dict(user=1000, group=1000, extra_groups=[]) if as_user else {}
        if as_user:
            env = dict(env or os.environ, HOME="/tmp", USER="quorvane")
        if terminal:
            # On a terminal, as a user runs it: the title sequences and key handling are live.
            self.master, slave = pty.openpty()
            self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                         start_new_session=True, **user)
            os.close(slave)
            self.stdin = self.master
        else:
            self.master = None
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env, **user)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _chunks(self):
        while True:
            try:
                chunk = (os.read(self.master, 65536) if self.master is not None
                         else self.proc.stdout.read1(65536))
            except OSError:  # EIO: the terminal's other side is closed
                return
            if not chunk:
                return
            yield chunk

    def _read(self):
        pending = b""
        for chunk in self._chunks():
            now = time.monotonic()
            self.log.write(chunk)
            self.log.flush()
            pending += chunk
            *lines, pending = pending.split(b"\n")
            with self.cond:
                for raw in lines:
                    self._add(now, raw)
                self.cond.notify_all()
        with self.cond:
            if pending:
                self._add(time.monotonic(), pending)
            self.events.append((time.monotonic(), "exit", str(self.proc.wait())))
            self.cond.notify_all()

    def _add(self, now, raw):
        for title in self.TITLE_RE.findall(raw):
            self.events.append((now, "title", title.decode(errors="replace")))
        text = self.TITLE_RE.sub(b"", raw).decode(errors="replace").strip("\r")
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text)  # other terminal controls
        if text:
            self.events.append((now, "line", text))

    def mark(self):
        with self.cond:
            return len(self.events)

    def expect(self, pattern, timeout, after=0, kind="line"):
        """The first event of the kind after index `after` that matches: (index, time, match).
        Raises Failed after `timeout` seconds or when the process has ended."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            i = after
            while True:
                while i < len(self.events):
                    t, k, text = self.events[i]
                    if k == kind:
                        m = rx.search(text)
                        if m:
                            return i, t, m
                    if k == "exit":
                        raise Failed(f"{self.name} exited ({text}) before {pattern!r}")
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failed(f"no {pattern!r} from {self.name} within {timeout} s")
                self.cond.wait(left)

    def lines(self, after=0, kind="line"):
        with self.cond:
            return [(t, text) for t, k, text in self.events[after:] if k == kind]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.thread.join(5)


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK  # utime, stime


def pid_of(command):
    """The process id of the first process named `command` (its comm), or None."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == command:
                        return int(entry)
            except OSError:
                continue
    return None


def wait_until(condition, timeout, what, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Bluez:
    """Blocking look-ups on bluetoothd's objects (no main loop: nothing calls back here)."""

    def __init__(self):
        self.bus = dbus.SystemBus()

    def up(self):
        return self.bus.name_has_owner(BLUEZ)

    def objects(self):
        try:
            om = dbus.Interface(self.bus.get_object(BLUEZ, "/"),
                                "org.freedesktop.DBus.ObjectManager")
            return om.GetManagedObjects()
        except dbus.exceptions.DBusException:
            return {}

    def adapter(self, name):
        return self.objects().get(dbus.ObjectPath(f"/org/bluez/{name}"), {}).get(
            "org.bluez.Adapter1")

    def device(self, adapter, address):
        path = f"/org/bluez/{adapter}/dev_{address.replace(':', '_')}"
        return self.objects().get(dbus.ObjectPath(path), {}).get("org.bluez.Device1")


class Checks:
    def __init__(self):
        self.results = []
        self.notes = []

    def record(self, name, ok, detail=""):
        self.results.append((name, ok, detail))
        say(f"CHECK {name}: {'PASS' if ok else 'FAIL'} {detail}".rstrip())

    def check(self, name, fn):
        """Runs one phase; a Failed or any other exception fails it. True when it passed."""
        started = time.monotonic()
        try:
            detail = fn() or ""
        except Failed as e:
            self.record(name, False, str(e))
            return False
        except Exception:  # a harness fault must still end in a result line
            self.record(name, False, traceback.format_exc().strip().replace("\n", " | "))
            return False
        self.record(name, True, f"({time.monotonic() - started:.1f} s) {detail}")
        return True

    def note(self, text):
        self.notes.append(text)
        say(f"NOTE {text}")


class Stack:
    """bluetoothd, btvirt and the echo gadget."""

    def __init__(self, checks):
        self.checks = checks
        self.bluez = None
        self.bluetoothd = None
        self.btvirt = None
        self.gadget = None
        self.restarts = 0
        self.addresses = {}

    def warm_crypto(self):
        # Under emulation the first instantiation of these algorithms takes longer than the
        # kernel's 2 s HCI command timeout, and hci0 then never appears.
        started = time.monotonic()
        for kind, name in [("skcipher", "ecb(aes)"), ("hash", "cmac(aes)")]:
            s = socket.socket(socket.AF_ALG, socket.SOCK_SEQPACKET, 0)
            s.bind((kind, name))
            s.close()
        with open("/proc/sys/kernel/modprobe", "w") as f:
            f.write("\n")  # no module autoloading: everything needed is loaded
        say(f"crypto ready in {time.monotonic() - started:.1f} s")

    def start_bluetoothd(self):
        argv = ["/usr/libexec/bluetooth/bluetoothd", "-n"]
        if CONFIG.get("debug"):
            argv.append("-d")
        name = "bluetoothd" if not self.restarts else f"bluetoothd-{self.restarts}"
        self.restarts += 1
        self.bluetoothd = Proc(name, argv)
        if self.bluez is None:
            wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"), 10, "the bus")
            self.bluez = Bluez()
        wait_until(self.bluez.up, 30, "bluetoothd on the bus")

    def adapters_powered(self):
        a0, a1 = self.bluez.adapter("hci0"), self.bluez.adapter("hci1")
        return a0 and a1 and a0["Powered"] and a1["Powered"]

    def start(self):
        self.warm_crypto()
        self.start_bluetoothd()
        self.btvirt = Proc("btvirt", ["btvirt", "-L", "-l2"])
        wait_until(self.adapters_powered, 60, "hci0 and hci1 powered")
        for name in ("hci0", "hci1"):
            self.addresses[name] = str(self.bluez.adapter(name)["Address"])
        say(f"adapters {self.addresses}")
        if CONFIG.get("debug"):
            Proc("btmon", ["btmon"])
            # Every call to bluetoothd, every reply and every error, of every client.
            Proc("bus", ["dbus-monitor", "--system", "type='method_call',destination='org.bluez'",
                         "type='method_return'", "type='error'",
                         "type='signal',sender='org.bluez',path_namespace='/org/bluez/hci0'",
                         "type='signal',sender='org.bluez',path='/'"])
        # Every call bluetoothd makes on any agent, to tell which side was asked what.
        self.agent_calls_log = Proc("agent-calls", ["dbus-monitor", "--system",
                                                    "type='method_call',"
                                                    "interface='org.bluez.Agent1'"])
        # Every agent registration, to tell who asked for the default role.
        self.agent_manager_log = Proc("agent-manager", ["dbus-monitor", "--system",
                                                        "type='method_call',"
                                                        "interface='org.bluez.AgentManager1'",
                                                        "type='method_call',"
                                                        "interface='org.bluez.Device1'"])
        self.gadget = Proc("gadget", ["python3", "-u", "/realstack/peripheral.py",
                                      "--adapter", "hci1", "--name", GADGET_NAME])
        self.gadget.expect(r"READY", 60)
        return f"hci0 {self.addresses['hci0']}, hci1 {self.addresses['hci1']}"

    def agent_calls(self, after=0):
        """[(agent object path, method, first argument)] since event index `after`."""
        calls = []
        for _, text in self.agent_calls_log.lines(after):
            m = re.search(r"path=(\S+); interface=org\.bluez\.Agent1; member=(\w+)", text)
            if m:
                calls.append([m[1], m[2], ""])
            elif calls and not calls[-1][2]:
                arg = re.search(r'(?:object path|string|uint32) "?([^"]*)"?', text)
                if arg:
                    calls[-1][2] = arg[1].strip()
        return [tuple(c) for c in calls]

    def agent_manager_calls(self):
        """[(method, agent object path)] of every AgentManager1 call seen so far."""
        calls = []
        for _, text in self.agent_manager_log.lines():
            m = re.search(r"interface=org\.bluez\.AgentManager1; member=(\w+)", text)
            if m:
                calls.append([m[1], ""])
            elif calls and not calls[-1][1]:
                arg = re.search(r'object path "([^"]*)"', text)
                if arg:
                    calls[-1][1] = arg[1]
        return [tuple(c) for c in calls]

    def central_agent_calls(self, after=0):
        return [c for c in self.agent_calls(after) if not c[0].startswith("/quorvane/gadget/")]

    def gadget_writes(self, after):
        """[(time, n, type, mtu, device, bytes)] the gadget logged after event index `after`."""
        out = []
        for t, text in self.gadget.lines(after):
            m = re.search(r"WRITE n=(\d+) type=(\S+) mtu=(\d+) device=(\S+) hex=([0-9a-f]*)", text)
            if m:
                out.append((t, int(m[1]), m[2], int(m[3]), m[4], bytes.fromhex(m[5])))
        return out


class Client:
    """The TCP client of the bridge, on loopback."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=10)
        self.sock.setblocking(False)
        self.last_rx = time.monotonic()

    def recv_exact(self, n, timeout):
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"received {len(data)} of {n} bytes within {timeout} s")
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                chunk = self.sock.recv(n - len(data))
                if not chunk:
                    raise Failed(f"the bridge closed the client after {len(data)} of {n} bytes")
                data += chunk
                self.last_rx = time.monotonic()
        return bytes(data)

    def send_all(self, data, timeout):
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"could not send {len(view)} of {len(data)} bytes in {timeout} s")
            _, w, _ = select.select([], [self.sock], [], left)
            if w:
                view = view[self.sock.send(view):]

    def drain(self):
        """Whatever has arrived; raises Failed if the bridge closed the connection."""
        data = bytearray()
        while select.select([self.sock], [], [], 0)[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failed("the bridge closed the TCP client")
            data += chunk
        return bytes(data)

    def echo(self, data, timeout):
        """Sends data (whose first byte is not 0x00) while collecting the echo concurrently (the
        bridge applies no back-pressure of its own, so the two directions must overlap)."""
        self.drain()
        errors = []

        def writer():
            try:
                self.send_all(data, timeout)
            except Exception as e:  # reported below, with what the reader saw
                errors.append(e)

        t = threading.Thread(target=writer)
        t.start()
        try:
            got = self.recv_exact(len(data), timeout)
        except Failed as e:
            t.join(timeout)
            raise Failed(f"{e}; sending: {errors[0] if errors else 'complete'}") from None
        t.join(timeout)
        if errors:
            raise Failed(f"sending failed: {errors[0]!r}")
        # The bridge's keepalive (0x00 after 2.5 s of silence) can go out just before the data
        # when the link comes back after a long idle span; its echo then comes first. data
        # starts with another byte, so the keepalive echoes are told apart and skipped.
        lead = len(got) - len(got.lstrip(b"\0"))
        if lead:
            got = got[lead:] + self.recv_exact(lead, timeout)
        return got


class Beacon:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", BEACON_PORT))
        self.datagrams = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data, peer = self.sock.recvfrom(2048)
            self.datagrams.append((time.monotonic(), data, peer))


def first_diff(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


class RelayScenario:
    """The bridge on hci0, end to end, against the real bluetoothd."""

    def __init__(self, stack, checks):
        self.stack = stack
        self.checks = checks
        self.relay = None
        self.client = None
        self.pdu = None
        self.gadget_addr = None

    def start_relay(self):
        env = dict(os.environ, LD_LIBRARY_PATH="/realstack/relay/lib")
        argv = ["/realstack/relay/quorvane_relay"] + (["-v"] if CONFIG.get("debug") else [])
        self.relay = Proc("relay", argv, env=env, as_user=True, terminal=True)

    def link_up(self):
        self.beacon = Beacon()
        self.gadget_addr = self.stack.addresses["hci1"]
        hex_addr = "0x" + format(int(self.gadget_addr.replace(":", ""), 16), "x")
        self.start_relay()
        r = self.relay
        i, t_ready, m = r.expect(READY_RE, 120)
        self.pdu = int(m[1])
        self.t_ready = t_ready
        text = [line for _, line in r.lines(0, "line")[: i + 1]]
        expected = [
            r'\[\*\] Scanning BLE for "Quorvane" or UUID 6E400001 \(3 seconds\)\.\.\.',
            rf"  -> Discovered: {GADGET_NAME} \[{hex_addr}\] \(RSSI: -?\d+ dBm\)",
            rf"\[\*\] Found 1 unpaired gadget: {GADGET_NAME} \[{hex_addr}\] \(RSSI: -?\d+ dBm\)",
            r"\[\*\] Device is not paired with this PC\. Initiating 6-digit PIN pairing\.\.\.",
            r"\[\+\] Paired and bonded with PC!",
        ]
        for pattern in expected:
            if not any(re.fullmatch(pattern, line) for line in text):
                raise Failed(f"missing line {pattern!r} before the ready line")
        if any(line.startswith("[?]") for line in text):
            raise Failed("the bridge prompted during Just Works pairing")
        dev = self.stack.bluez.device("hci0", self.gadget_addr)
        if not dev or not dev.get("Paired") or not dev.get("Connected"):
            raise Failed(f"hci0's device object for the gadget is not paired and connected: {dev}")
        central = self.stack.central_agent_calls()
        gadget = [c for c in self.stack.agent_calls() if c not in central]
        self.checks.note(f"pairing: agent calls to the bridge {central}, to the gadget {gadget}")
        # The gadget's agent holds the default role (nothing stops the bridge's user from taking
        # it); the bridge registers its agent without asking for that role, and is asked only
        # about its own side's pairing.
        registrations = self.stack.agent_manager_calls()
        if ("RegisterAgent", BRIDGE_AGENT) not in registrations:
            raise Failed(f"the bridge registered no agent: {registrations}")
        if ("RequestDefaultAgent", BRIDGE_AGENT) in registrations:
            raise Failed("the bridge asked for the default agent role")
        foreign = [c for c in central if not c[2].startswith("/org/bluez/hci0/") and c[2]]
        if foreign:
            raise Failed(f"the bridge's agent was asked about the gadget's side: {foreign}")
        return f"Max PDU {self.pdu}; paired and connected through hci0; agent not the default"

    def beacon_starts(self):
        def received():
            return [d for t, d, _ in self.beacon.datagrams if t >= self.t_ready - 0.5]
        got = wait_until(received, 10, "a beacon datagram after the link came up")
        if got[0] != BEACON:
            raise Failed(f"unexpected datagram {got[0]!r}")
        return f"{len(got[0])}-byte datagram on 127.255.255.255:{BEACON_PORT}"

    def client_connects(self):
        mark = self.relay.mark()
        self.client = Client()
        self.relay.expect(rf"\[\+\] TCP Client \(Mount App\) connected on port {RELAY_PORT}!", 10,
                          mark)

    def echo_check(self, size, timeout):
        """Echoes `size` random bytes through the gadget; returns the gadget's writes."""
        data = bytes([1 + os.urandom(1)[0] % 255]) + os.urandom(size - 1)  # first byte not 0x00
        mark = self.stack.gadget.mark()
        started = time.monotonic()
        got = self.client.echo(data, timeout)
        elapsed = time.monotonic() - started
        if got != data:
            for name, blob in (("sent", data), ("echoed", got)):
                with open(f"{LOGS}/echo-{name}.hex", "w") as f:
                    f.write(blob.hex("\n", -32))
            raise Failed(f"echo differs from byte {first_diff(got, data)} of {size} "
                         "(both in echo-*.hex)")
        # The notifications come back only after the gadget saw each write, so every write
        # is in its log by now, bar the last few lines in flight.
        wait_until(lambda: sum(w[1] for w in self.stack.gadget_writes(mark)) >= size, 5,
                   "the gadget's log of every write")
        writes = [w for w in self.stack.gadget_writes(mark) if not (w[1] == 1 and w[5] == b"\0")]
        if b"".join(w[5] for w in writes) != data:
            raise Failed("the gadget received other bytes than the client sent")
        return writes, elapsed

    def echo_64k(self):
        writes, elapsed = self.echo_check(65536, 120)
        sizes = [w[1] for w in writes]
        mtus = sorted({w[3] for w in writes})
        devices = sorted({w[4] for w in writes})
        limit = self.pdu - 3
        if max(sizes) > limit:
            raise Failed(f"a write of {max(sizes)} bytes exceeds Max PDU - 3 = {limit}")
        if mtus != [self.pdu]:
            self.checks.note(f"gadget saw ATT MTU {mtus}, the bridge printed Max PDU {self.pdu}")
            raise Failed(f"ATT MTU seen by the gadget {mtus} != printed Max PDU {self.pdu}")
        want_dev = f"/org/bluez/hci1/dev_{self.stack.addresses['hci0'].replace(':', '_')}"
        if devices != [want_dev]:
            raise Failed(f"writes came from {devices}, expected hci0 ({want_dev})")
        self.checks.note(f"64 KiB echoed in {elapsed:.1f} s as {len(writes)} writes "
                         f"(largest {max(sizes)})")
        return f"{len(writes)} writes in order, largest {max(sizes)} <= {limit}"

    def keepalive(self):
        self.client.drain()
        mark = self.stack.gadget.mark()
        quiet_since = self.client.last_rx  # the last echo: no traffic either way since

        def keepalive_seen():
            return [w for w in self.stack.gadget_writes(mark) if w[5] == b"\0"]

        w = wait_until(keepalive_seen, 15, "a keepalive byte at the gadget")[0]
        gap = w[0] - quiet_since
        if gap < 2.0:
            raise Failed(f"keepalive reached the gadget {gap:.2f} s after the last traffic")
        echo = self.client.recv_exact(1, 10)
        if echo != b"\0":
            raise Failed(f"keepalive echo was {echo!r}")
        return f"0x00 at the gadget {gap:.2f} s after the last traffic, echoed to the client"

    def client_still_connected(self, mark):
        self.client.drain()
        for _, line in self.relay.lines(mark):
            if "TCP Client disconnected" in line:
                raise Failed("the bridge dropped the TCP client")

    def relinked(self, mark, timeout):
        """Waits for the bridge to bring the link up again by itself; checks the echo."""
        try:
            _, t, m = self.relay.expect(READY_RE, timeout, mark)
        except Failed as e:
            dev = self.stack.bluez.device("hci0", self.gadget_addr) or {}
            state = {k: bool(dev[k]) for k in ("Connected", "ServicesResolved", "Paired")
                     if k in dev}
            raise Failed(f"{e}; BlueZ now shows the gadget under hci0 as {state}") from None
        text = [line for _, line in self.relay.lines(mark)]
        shortcut = [line for line in text
                    if line.startswith("[*] Connecting to already-paired device: " + GADGET_NAME)]
        if not shortcut:
            raise Failed("the bridge did not reconnect through the already-paired shortcut")
        if not any(line == "[*] Device is already paired with this PC." for line in text):
            raise Failed("missing '[*] Device is already paired with this PC.'")
        self.client_still_connected(mark)
        writes, _ = self.echo_check(2048, 60)
        link_mtu = max(w[3] for w in writes)
        largest = max(w[1] for w in writes)
        if int(m[1]) != link_mtu:
            self.checks.note(f"relinked: the bridge printed Max PDU {m[1]} on a link whose ATT MTU "
                             f"is {link_mtu} (largest write {largest} bytes)")
        return f"relinked (Max PDU {m[1]}, link MTU {link_mtu}) and echoed 2 KiB"

    def link_loss(self):
        mark = self.relay.mark()
        gadget_mark = self.stack.gadget.mark()
        titles = self.relay.lines(0, "title")
        if not titles:
            raise Failed("the bridge set no terminal title")
        self.stack.gadget.proc.send_signal(signal.SIGUSR1)  # the gadget is switched off
        self.stack.gadget.expect(r"GONE", 30, gadget_mark)
        self.relay.expect(re.escape(DISCONNECT_LINE), 30, mark)
        time.sleep(5)  # long enough for a second line or a dropped client to show
        count = sum(1 for _, line in self.relay.lines(mark) if line == DISCONNECT_LINE)
        if count != 1:
            raise Failed(f"{count} disconnect lines for one link loss")
        self.client_still_connected(mark)
        after = self.relay.lines(mark, "title")
        if not after or after[0][1] == titles[-1][1]:
            raise Failed(f"the title did not change after the link loss (still {titles[-1][1]!r})")
        detail = f"one disconnect line, client kept, title {titles[-1][1]!r} -> {after[0][1]!r}"
        mark2 = self.relay.mark()
        gadget_mark = self.stack.gadget.mark()
        self.stack.gadget.proc.send_signal(signal.SIGUSR2)  # and on again
        self.stack.gadget.expect(r"READY", 30, gadget_mark)
        return detail + "; " + self.relinked(mark2, 90)

    def bluetoothd_restart(self):
        mark = self.relay.mark()
        gadget_mark = self.stack.gadget.mark()
        self.stack.bluetoothd.proc.kill()
        self.stack.bluetoothd.proc.wait(10)
        _, _, m = self.relay.expect(r"^\[-\] BLE Gadget disconnected|^\[!\] BLE", 30, mark)
        loss = m.string
        time.sleep(3)
        self.client_still_connected(mark)
        mark2 = self.relay.mark()
        self.stack.start_bluetoothd()
        self.stack.gadget.expect(r"READY", 60, gadget_mark)
        return f"loss reported as {loss!r}; " + self.relinked(mark2, 120)

    def stop_and_start_again(self):
        """SIGTERM with the link up and the client connected: the bridge dies by the signal
        within 2 s, the client sees an orderly close, the gadget's link ends as soon as
        bluetoothd carries the Disconnect out; a second start relinks through the bond, without
        pairing, and relays again."""
        gadget_mark = self.stack.gadget.mark()
        relay_mark = self.relay.mark()
        self.client.drain()
        t_signal = time.monotonic()
        say(f"SIGTERM to the bridge at wall time {time.time():.6f}")
        self.relay.proc.send_signal(signal.SIGTERM)
        try:
            status = self.relay.proc.wait(10)
        except subprocess.TimeoutExpired:
            raise Failed("the bridge did not end within 10 s of SIGTERM") from None
        ended = time.monotonic() - t_signal
        _, t_down, _ = self.stack.gadget.expect(r"LINK down ", 10, gadget_mark)
        link_ended = t_down - t_signal
        if status != -signal.SIGTERM:
            raise Failed(f"the bridge ended with status {status}, not by SIGTERM")
        self.relay.expect(re.escape("[*] Stopping: releasing the gadget..."), 5, relay_mark)
        r, _, _ = select.select([self.client.sock], [], [], 5)
        try:
            rest = self.client.sock.recv(65536) if r else None
        except ConnectionResetError:
            raise Failed("the client's connection was reset, not closed") from None
        if rest != b"":
            raise Failed(f"the client saw no orderly close ({rest!r})")
        self.checks.note(f"stop: gadget link down {link_ended:.2f} s and process ended "
                         f"{ended:.2f} s after SIGTERM")
        if ended > 2.0:
            raise Failed(f"the bridge ended {ended:.2f} s after SIGTERM (> 2 s)")
        # bluetoothd 5.66 holds every Device1.Disconnect() for two seconds (its disconnect
        # timer) before it ends the link; the bridge's part must fit in the second after that.
        if link_ended > BLUEZ_DISCONNECT_HOLD + 1.0:
            raise Failed(f"the gadget's link ended {link_ended:.2f} s after SIGTERM "
                         f"(> {BLUEZ_DISCONNECT_HOLD:.0f} s of bluetoothd's hold + 1 s)")
        dev = self.stack.bluez.device("hci0", self.gadget_addr) or {}
        if not dev.get("Paired"):
            raise Failed("the bond is gone after the stop")

        self.relay.thread.join(5)
        mark = 0
        self.start_relay()
        _, _, m = self.relay.expect(READY_RE, 120, mark)
        text = [line for _, line in self.relay.lines(mark)]
        if not any(line == "[*] Device is already paired with this PC." for line in text):
            raise Failed("the second start did not take the already-paired gadget")
        if any("Initiating 6-digit PIN pairing" in line or line.startswith("[?]")
               for line in text):
            raise Failed("the second start paired again")
        self.client = Client()
        self.relay.expect(rf"\[\+\] TCP Client \(Mount App\) connected on port {RELAY_PORT}!",
                          10)
        self.echo_check(2048, 60)
        return (f"link down at the gadget after {link_ended:.2f} s, process ended by SIGTERM "
                f"after {ended:.2f} s; second start relinked without pairing (Max PDU {m[1]}) "
                "and echoed 2 KiB")

    def uart_characteristic(self):
        """hci0's object path and properties of the gadget's characteristic, or (None, {})."""
        prefix = f"/org/bluez/hci0/dev_{self.gadget_addr.replace(':', '_')}/"
        for path, interfaces in self.stack.bluez.objects().items():
            props = interfaces.get("org.bluez.GattCharacteristic1")
            if str(path).startswith(prefix) and props and \
                    str(props.get("UUID", "")).lower() == "6e400002-b5a3-f393-e0a9-e50e24dcca9e":
                return str(path), props
        return None, {}

    def notify_way(self):
        """How hci0's side of the gadget's characteristic is subscribed, as bluetoothd says."""
        path, props = self.uart_characteristic()
        if path is None:
            return "no characteristic"
        if props.get("NotifyAcquired"):
            return "AcquireNotify"
        return "StartNotify" if props.get("Notifying") else "none"

    def other_notify_session(self, on):
        """A StartNotify session of the driver's own connection on hci0's characteristic (it
        lasts as long as that connection): while it exists, bluetoothd refuses AcquireNotify
        (InProgress) and the bridge falls back to StartNotify. The driver adds no match rule,
        so the signals are not delivered to it."""
        path, _ = self.uart_characteristic()
        if path is None:
            raise Failed("hci0 has no object for the gadget's characteristic")
        chrc = dbus.Interface(self.stack.bluez.bus.get_object(BLUEZ, path),
                              "org.bluez.GattCharacteristic1")
        # bluetoothd refuses it while the link the stopped bridge left is still going down
        # (NotConnected, or Failed with an ATT error when its descriptor write meets the link's
        # end); once the link is down the session waits for the next one.
        deadline = time.monotonic() + 15
        while True:
            try:
                chrc.StartNotify() if on else chrc.StopNotify()
                return
            except dbus.exceptions.DBusException as e:
                going_down = e.get_dbus_name() == "org.bluez.Error.NotConnected" or (
                    e.get_dbus_name() == "org.bluez.Error.Failed"
                    and "ATT error" in (e.get_dbus_message() or ""))
                if not going_down or time.monotonic() > deadline:
                    raise Failed(f"{'StartNotify' if on else 'StopNotify'} of the driver: "
                                 f"{e.get_dbus_name()} {e.get_dbus_message()}") from None
            time.sleep(0.2)

    def echo_cost(self, way, size=65536, rounds=1):
        """Echoes `size` bytes `rounds` times with the bridge subscribed the given way; returns
        the CPU seconds per MiB of the bridge, bluetoothd, dbus-daemon and the gadget, with
        their rates while idle (the same span just before) taken off."""
        seen = self.notify_way()
        if seen != way:
            raise Failed(f"the bridge is subscribed by {seen}, not {way}")
        pids = {"bridge": self.relay.proc.pid, "bluetoothd": self.stack.bluetoothd.proc.pid,
                "dbus-daemon": pid_of("dbus-daemon"), "gadget": self.stack.gadget.proc.pid}
        if None in pids.values():
            raise Failed(f"process not found: {pids}")
        # A short echo first: the idle span that follows must end before the bridge's keepalive
        # (after 2500 ms without traffic), whose echo would arrive in the middle of the data.
        self.echo_check(16, 30)
        idle_span = 2.0
        before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        time.sleep(idle_span)
        start = {name: cpu_seconds(pid) for name, pid in pids.items()}
        idle = {name: (start[name] - before[name]) / idle_span for name in pids}
        started = time.monotonic()
        for _ in range(rounds):
            self.echo_check(size, 120)
        elapsed = time.monotonic() - started
        end = {name: cpu_seconds(pid) for name, pid in pids.items()}
        mib = size * rounds / (1 << 20)
        cost = {name: max(0.0, end[name] - start[name] - idle[name] * elapsed) / mib
                for name in pids}
        raw = {name: (end[name] - start[name]) / mib for name in pids}
        cost["stack"] = cost["bridge"] + cost["bluetoothd"] + cost["dbus-daemon"]
        raw["stack"] = raw["bridge"] + raw["bluetoothd"] + raw["dbus-daemon"]
        text = ", ".join(f"{name} {cost[name]:.2f}" for name in
                         ("bridge", "bluetoothd", "dbus-daemon", "stack", "gadget"))
        raw_text = ", ".join(f"{name} {raw[name]:.2f}" for name in
                             ("bridge", "bluetoothd", "dbus-daemon", "stack"))
        self.checks.note(f"notify cost {way}: CPU s per MiB echoed, idle rate taken off: {text} "
                         f"(raw {raw_text}; {mib * 1024:.0f} KiB in {elapsed:.1f} s)")
        return cost

    def restart_relay(self, signals):
        """Stops the bridge and starts it again (linking through the bond) with its client;
        with signals, while another client's StartNotify session keeps the socket from it."""
        self.relay.proc.send_signal(signal.SIGTERM)
        self.relay.proc.wait(10)
        self.relay.thread.join(5)
        self.other_notify_session(signals)
        self.start_relay()
        self.relay.expect(READY_RE, 120, 0)
        self.client = Client()
        self.relay.expect(rf"\[\+\] TCP Client \(Mount App\) connected on port {RELAY_PORT}!",
                          10)

    NOTIFY_ROUNDS = 2

    def notify_cost(self):
        """The CPU the bridge, bluetoothd and dbus-daemon spend per MiB echoed, with the
        notifications on AcquireNotify's socket against StartNotify's signals (the bridge
        restarted while bluetoothd refuses it the socket), in alternating rounds, each echo
        byte-exact."""
        names = ("bridge", "bluetoothd", "dbus-daemon", "stack")
        costs = {"AcquireNotify": [], "StartNotify": []}
        for round_ in range(self.NOTIFY_ROUNDS):
            if round_ > 0:
                self.restart_relay(signals=False)
            costs["AcquireNotify"].append(self.echo_cost("AcquireNotify"))
            self.restart_relay(signals=True)
            costs["StartNotify"].append(self.echo_cost("StartNotify"))

        def spread(way, name):
            values = [c[name] for c in costs[way]]
            return f"{min(values):.2f}-{max(values):.2f}"

        def ratio(name):
            pairs = [s[name] / a[name] for a, s in zip(costs["AcquireNotify"],
                                                         costs["StartNotify"]) if a[name] > 0]
            return f"{min(pairs):.1f}-{max(pairs):.1f}x" if pairs else "n/a"

        # The gadget is a GATT application of the same bluetoothd: every write it receives and
        # every notification it sends crosses bluetoothd and dbus-daemon too, the same for both
        # ways; the difference is the bridge's side alone.
        table = "; ".join(f"{name} AcquireNotify {spread('AcquireNotify', name)} s, StartNotify "
                          f"{spread('StartNotify', name)} s, ratio {ratio(name)}"
                          for name in names)
        self.checks.note(f"notify cost over {self.NOTIFY_ROUNDS} rounds, CPU per MiB echoed: "
                         f"{table}")
        return (f"stack CPU per MiB: AcquireNotify {spread('AcquireNotify', 'stack')} s, "
                f"StartNotify {spread('StartNotify', 'stack')} s (ratio {ratio('stack')}); "
                "every echo byte-exact")

    # name in --phases, check name, method; the first three are always run.
    PHASES = [
        ("link", "bridge links up through hci0 (scan, Just Works pairing, GATT)", "link_up"),
        ("beacon", "beacon starts once the link is ready", "beacon_starts"),
        ("client", "TCP client connects", "client_connects"),
        ("echo", "64 KiB echoed byte-exact, chunked to Max PDU - 3", "echo_64k"),
        ("keepalive", "keepalive reaches the gadget after 2500 ms of silence", "keepalive"),
        ("loss", "link loss (gadget switched off and on) and reconnection", "link_loss"),
        ("restart", "bluetoothd killed and restarted", "bluetoothd_restart"),
        ("stop", "SIGTERM releases the gadget; a second start relinks without pairing",
         "stop_and_start_again"),
        ("notify", "CPU per MiB echoed: AcquireNotify's socket against StartNotify's signals",
         "notify_cost"),
    ]

    def run(self):
        # Each phase builds on the state the previous one left: stop at the first failure.
        wanted = CONFIG.get("phases") or [key for key, _, _ in self.PHASES]
        for key, name, method in self.PHASES:
            if key in ("link", "beacon", "client") or key in wanted:
                if not self.checks.check(name, getattr(self, method)):
                    return

    def stop(self):
        if self.relay:
            self.relay.stop()


def dump_logs():
    try:
        with open("/dev/ttyS1", "wb") as out:
            tty.setraw(out.fileno())  # no line-ending translation
            for name in sorted(os.listdir(LOGS)):
                out.write(f"===== {name} =====\n".encode())
                with open(os.path.join(LOGS, name), "rb") as f:
                    out.write(f.read())
                out.write(b"\n")
    except OSError as e:
        say(f"could not copy the logs: {e}")


def main():
    os.makedirs(LOGS, exist_ok=True)
    checks = Checks()
    stack = Stack(checks)
    scenario = None
    try:
        if checks.check("real stack up (bluetoothd, btvirt hci0+hci1, gadget on hci1)",
                        stack.start):
            if CONFIG["mode"] == "probe":
                def probe():
                    p = Proc("probe", ["python3", "-u", "/realstack/probe.py"], as_user=True)
                    p.expect(r"PROBE (OK|FAILED.*)", 150)
                    failed = [line for _, line in p.lines() if "PROBE FAILED" in line]
                    if failed:
                        raise Failed(failed[0])
                    checks.note(f"agent calls to the central: {stack.central_agent_calls()}; "
                                f"to the gadget: {[c for c in stack.agent_calls() if c not in stack.central_agent_calls()]}")
                    return "; ".join(line.split("PROBE ", 1)[1] for _, line in p.lines()
                                     if "PROBE" in line and "agent" not in line)
                checks.check("probe central: scan, Just Works pairing, GATT write and echo",
                             probe)
            else:
                scenario = RelayScenario(stack, checks)
                scenario.run()
    finally:
        if scenario:
            scenario.stop()
        failed = [name for name, ok, _ in checks.results if not ok]
        for note in checks.notes:
            print(f"REALSTACK NOTE: {note}", flush=True)
        dump_logs()
        if failed or not checks.results:
            print(f"REALSTACK RESULT: FAIL ({'; '.join(failed) or 'no checks ran'})", flush=True)
        else:
            print(f"REALSTACK RESULT: PASS ({len(checks.results)} checks, mode "
                  f"{CONFIG['mode']})", flush=True)
    # The other children (bluetoothd, btvirt, the gadget) end with the VM.


if __name__ == "__main__":
    main()
