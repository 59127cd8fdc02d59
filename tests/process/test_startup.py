"""Start-up of the real program: the messages, their order and streams, the exit codes, a held
port and the port arguments that are turned down."""

import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import harness

BANNER = re.compile(
    rb"Quorvane BLE-to-TCP Bridge v1\.6 \(Built: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
    rb"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\)\n")
VERBOSE_OFF = "[*] Verbose hex dump mode is OFF (Press 'v' at any time to toggle).\n"
VERBOSE_ON = "[*] Verbose hex dump mode is ON (Press 'v' at any time to toggle).\n"


def listening(port):
    return f"[*] TCP Server listening on 0.0.0.0:{port} (Sleep/Radio throttling blocked)\n"


def run_to_end(args, cwd=None):
    """Runs the bridge expected to stop during start-up; returns the finished process."""
    return subprocess.run([harness.program("quorvane_relay"), *args], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


class StartUp(unittest.TestCase):
    def test_without_arguments_listens_on_2000_after_banner_and_verbose_line(self):
        with harness.Bridge(name="quorvane_relay") as bridge:
            bridge.out.wait_for(listening(2000))
            out = bridge.out.data()
            banner = BANNER.match(out)
            self.assertIsNotNone(banner, out)
            rest = out[banner.end():].decode()
            self.assertTrue(rest.startswith(VERBOSE_OFF + listening(2000)), rest)
            harness.connect(2000).close()
            # A machine without Bluetooth has the link attempts say so, with the cause (which
            # quotes the bus's own error text); nothing else may speak of a failure.
            attempts = ("[!] No Bluetooth adapter", "[!] The system", "[!] BlueZ")
            others = [line for line in bridge.err.text().splitlines()
                      if not line.startswith(attempts)]
            self.assertFalse([line for line in others if "Failed" in line or "Invalid" in line],
                             others)

    def test_verbose_flag_filter_and_port_in_either_order(self):
        for args in (["--verbose", "Gadget1", "3001"], ["Gadget1", "-v", "3001"]):
            with self.subTest(args=args), harness.Bridge(args, name="quorvane_relay") as bridge:
                bridge.out.wait_for(listening(3001))
                self.assertIn(VERBOSE_ON, bridge.out.text())
                harness.connect(3001).close()

    def test_port_followed_by_letters_takes_the_number(self):
        with harness.Bridge(["Gadget1", "3002abc"], name="quorvane_relay") as bridge:
            bridge.out.wait_for(listening(3002))
            harness.connect(3002).close()

    def test_rejected_port_stops_after_the_banner_with_exit_1(self):
        cases = [
            (["A", "B", "C"], "B"),
            (["x", "70000"], "70000"),
            (["x", "0"], "0"),
            (["x", "-5"], "-5"),
            (["x", ""], ""),
            (["x", "99999999999"], "99999999999"),
        ]
        for args, port in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as directory:
                result = run_to_end(args, cwd=directory)
                self.assertEqual(result.returncode, 1)
                self.assertIsNotNone(BANNER.fullmatch(result.stdout), result.stdout)
                self.assertEqual(
                    result.stderr.decode(),
                    f'[!] Invalid TCP port "{port}": expected a number from 1 to 65535.\n')
                self.assertEqual(os.listdir(directory), [])  # "--gen-res" wrote nothing

    def test_rejected_port_is_shown_without_terminal_controls(self):
        result = run_to_end(["x", "\x1b]0;evil\x07"])
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(b"\x1b", result.stderr)
        self.assertNotIn(b"\x07", result.stderr)

    def test_held_port_fails_to_bind_with_exit_1_and_no_listening_line(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 3003))
        holder.listen(1)
        try:
            result = run_to_end(["Gadget1", "3003"])
        finally:
            holder.close()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "[!] Failed to bind TCP port 3003\n")
        banner = BANNER.match(result.stdout)
        self.assertIsNotNone(banner, result.stdout)
        self.assertEqual(result.stdout[banner.end():].decode(), VERBOSE_OFF)


class HelpVersionAndRefusals(unittest.TestCase):
    """--help, --version and refused arguments end before the banner; both programs."""

    def run_program(self, name, args):
        return subprocess.run(harness.command(name, *args), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)

    def test_help_and_version_print_to_standard_output_and_exit_0(self):
        for name in ("quorvane_relay", "quorvane_relay_sim"):
            for args in (["-h"], ["--help"], ["-v", "Mount", "--help"]):
                with self.subTest(name=name, args=args):
                    result = self.run_program(name, args)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr, b"")
                    self.assertTrue(result.stdout.startswith(
                        f"Usage: {name} [-v|--verbose]".encode()), result.stdout)
            with self.subTest(name=name, args="--version"):
                result = self.run_program(name, ["--version"])
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{name} 1.6\n".encode(), b""))

    def test_unknown_option_is_named_with_the_usage_on_standard_error_and_exit_2(self):
        cases = [
            ("quorvane_relay", ["--verbos"], "--verbos"),
            ("quorvane_relay", ["Mount", "--port"], "--port"),
            ("quorvane_relay", ["x", "--gen-res"], "--gen-res"),
            ("quorvane_relay", ["-V"], "-V"),
            ("quorvane_relay_sim", ["--bogus", "--help"], "--bogus"),
            ("quorvane_relay", ["--\x1b]0;evil\x07"], "--?]0;evil?"),
        ]
        for name, args, shown in cases:
            with self.subTest(name=name, args=args), tempfile.TemporaryDirectory() as directory:
                result = subprocess.run(harness.command(name, *args), cwd=directory,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                first, _, rest = result.stderr.decode().partition("\n")
                self.assertEqual(first, f'{name}: unknown option "{shown}"')
                self.assertTrue(rest.startswith(f"Usage: {name} "), rest)
                self.assertEqual(os.listdir(directory), [])  # "--gen-res" wrote nothing


class PrivateLogind:
    """A dbus-daemon of the test's own with python3-dbusmock's logind on it, offered to the
    bridge as its system bus. Never the machine's bus."""

    def __init__(self, directory):
        import dbus  # Debian's interpreter, which CTest uses, has it
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--address=unix:path={os.path.join(directory, 'bus')}", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": self.address}
        self.mock = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "logind"],
            env={**os.environ, **self.env}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.conn = dbus.bus.BusConnection(self.address)
        self.wait_until(lambda: self.conn.name_has_owner("org.freedesktop.login1"))
        self.logind = self.conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1")

    def inhibitors(self):
        return [tuple(str(field) for field in entry[:4]) for entry in self.logind.ListInhibitors(
            dbus_interface="org.freedesktop.login1.Manager")]

    @staticmethod
    def wait_until(condition, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("condition not met in time")
            time.sleep(0.05)

    def close(self):
        self.conn.close()
        for proc in (self.mock, self.bus):
            proc.terminate()
            proc.wait(timeout=5)
        self.bus.stdout.close()


class KeepAwake(unittest.TestCase):
    def test_holds_a_sleep_and_idle_block_for_as_long_as_it_runs(self):
        with tempfile.TemporaryDirectory() as directory:
            logind = PrivateLogind(directory)
            try:
                with harness.Bridge(["Gadget1", "3004"], name="quorvane_relay",
                                    env=logind.env) as bridge:
                    bridge.out.wait_for(listening(3004))
                    held = [entry for entry in logind.inhibitors() if entry[1] == "Quorvane"]
                    self.assertEqual(len(held), 1, logind.inhibitors())
                    what, _, why, mode = held[0]
                    self.assertEqual((what, mode), ("sleep:idle", "block"))
                    self.assertTrue(why)
                # The lock ends with the process.
                logind.wait_until(lambda: not logind.inhibitors())
            finally:
                logind.close()

    def test_starts_without_a_system_bus(self):
        with tempfile.TemporaryDirectory() as directory:
            env = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={os.path.join(directory, 'none')}"}
            with harness.Bridge(["Gadget1", "3005"], name="quorvane_relay", env=env) as bridge:
                bridge.out.wait_for(listening(3005))
                harness.connect(3005).close()

    def test_does_not_wait_for_a_bus_that_never_answers(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "silent")
            silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            silent.bind(path)
            silent.listen(8)  # connections are taken by the kernel and never answered
            try:
                with harness.Bridge(["Gadget1", "3006"], name="quorvane_relay",
                                    env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={path}"}) as bridge:
                    # A wait for the bus's answer would last tens of seconds.
                    bridge.out.wait_for(listening(3006), timeout=10)
            finally:
                silent.close()


if __name__ == "__main__":
    unittest.main()
