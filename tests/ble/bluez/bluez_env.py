"""A private D-Bus bus with the mock BlueZ on it, for the backend and process tests.

As a library: BluezEnv(scenario) starts a dbus-daemon of its own (never the machine's system
bus), with the system bus's policy, and the mock; env() gives the environment that points a program at it; mock() is the
control proxy; stop_bluez()/start_bluez() make org.bluez vanish and return, as a bluetoothd
restart does; freeze_bluez()/thaw_bluez() make it hang and recover. Every wait is bounded.

As a program (used by the C++ backend tests): bluez_env.py '<scenario json>' prints
"address <bus address>", then obeys one command per input line (stop-bluez, kill-bluez,
start-bluez, quit), answering "ok" or "error <text>". End of input ends everything.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MOCK_TEMPLATE = os.path.join(HERE, "mock_bluez.py")
BUS_CONFIG = os.path.join(HERE, "system-bus.conf")  # the system bus's permissions
PYTHON = "/usr/bin/python3"  # python3-dbusmock is installed for Debian's interpreter only


def default_scenario(**gadget):
    """One powered adapter and, when options are given, one gadget."""
    scenario = {"adapters": [{"name": "hci0", "powered": True}], "gadgets": []}
    if gadget:
        scenario["gadgets"].append(gadget)
    return scenario


class BluezEnv:
    def __init__(self, scenario=None, start=True, extra_policy=""):
        """extra_policy: busconfig elements added after the system bus's own."""
        self.scenario = scenario if scenario is not None else default_scenario()
        self.extra_policy = extra_policy
        self.dir = tempfile.mkdtemp(prefix="quorvane-bus-")
        self.address = None
        self.bus = None
        self.mock_proc = None
        self._conn = None
        if start:
            try:
                self.start_bus()
                self.start_bluez()
            except BaseException:
                self.close()
                raise

    # --- processes ---

    def start_bus(self):
        socket_path = os.path.join(self.dir, "bus")
        config = BUS_CONFIG
        if self.extra_policy:
            config = os.path.join(self.dir, "bus.conf")
            with open(BUS_CONFIG, encoding="utf-8") as f:
                text = f.read()
            with open(config, "w", encoding="utf-8") as f:
                f.write(text.replace("</busconfig>", self.extra_policy + "\n</busconfig>"))
        self.bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
             f"--address=unix:path={socket_path}", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        line = _read_line(self.bus.stdout, 10.0)
        if not line:
            raise RuntimeError("dbus-daemon did not start")
        self.address = line.strip()

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def start_bluez(self, scenario=None):
        if scenario is not None:
            self.scenario = scenario
        log = open(os.path.join(self.dir, "mock.log"), "ab")
        self.mock_proc = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--template", MOCK_TEMPLATE, "-l", os.devnull,
             "-p", json.dumps(self.scenario)],
            env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self._wait_for_bluez(True)

    def stop_bluez(self, sig=signal.SIGTERM):
        """org.bluez leaves the bus (SIGKILL: as in a crash)."""
        if self.mock_proc and self.mock_proc.poll() is None:
            self.mock_proc.send_signal(sig)
            try:
                self.mock_proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.mock_proc.kill()
                self.mock_proc.wait(timeout=5)
        self.mock_proc = None
        self._wait_for_bluez(False)

    def freeze_bluez(self):
        """org.bluez stays on the bus but answers nothing, as a hung bluetoothd."""
        self.mock_proc.send_signal(signal.SIGSTOP)

    def thaw_bluez(self):
        if self.mock_proc and self.mock_proc.poll() is None:
            self.mock_proc.send_signal(signal.SIGCONT)

    def mock_log(self):
        try:
            with open(os.path.join(self.dir, "mock.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        self.thaw_bluez()
        for proc in (self.mock_proc, self.bus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=5)
        if self.bus and self.bus.stdout:
            self.bus.stdout.close()
        self._conn = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- control ---

    def connection(self):
        import dbus  # only the library side needs dbus-python
        if self._conn is None:
            self._conn = dbus.bus.BusConnection(self.address)
        return self._conn

    def mock(self):
        """The mock's control interface (org.bluez.Mock on /)."""
        import dbus
        return dbus.Interface(self.connection().get_object("org.bluez", "/"), "org.bluez.Mock")

    def has_client(self, pid):
        """Whether the process pid has a connection to the bus."""
        import dbus
        daemon = dbus.Interface(
            self.connection().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
            "org.freedesktop.DBus")
        for name in daemon.ListNames():
            try:
                if name.startswith(":") and daemon.GetConnectionUnixProcessID(name) == pid:
                    return True
            except dbus.DBusException:
                pass  # gone meanwhile
        return False

    def _wait_for_bluez(self, present, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            if self._has_bluez() == present:
                return
            if self.mock_proc and self.mock_proc.poll() is not None:
                raise RuntimeError("mock BlueZ exited:\n" + self.mock_log())
            if time.monotonic() > deadline:
                raise RuntimeError(f"org.bluez {'did not appear' if present else 'stayed'}:\n"
                                   + self.mock_log())
            time.sleep(0.05)

    def _has_bluez(self):
        out = subprocess.run(
            ["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.bluez"],
            capture_output=True, text=True, timeout=5)
        return "boolean true" in out.stdout


def _read_line(stream, timeout):
    import select
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        data += chunk
    return data.decode()


def serve(scenario):
    env = BluezEnv(scenario)
    try:
        print("address " + env.address, flush=True)
        for line in sys.stdin:
            command = line.strip()
            try:
                if command == "stop-bluez":
                    env.stop_bluez()
                elif command == "kill-bluez":
                    env.stop_bluez(signal.SIGKILL)
                elif command == "start-bluez":
                    env.start_bluez()
                elif command == "quit":
                    print("ok", flush=True)
                    break
                else:
                    raise RuntimeError("unknown command " + command)
                print("ok", flush=True)
            except Exception as e:  # pylint: disable=broad-except
                print("error " + str(e).replace("\n", " | "), flush=True)
    finally:
        env.close()


if __name__ == "__main__":
    serve(json.loads(sys.argv[1]) if len(sys.argv) > 1 else default_scenario())
