"""The real bridge where BlueZ cannot be asked: without a system bus, with a bus whose policy
refuses the bridge, and without org.bluez on the bus. Beside the usual line, every retry, one
line names the cause and what to do, once, and again after the cause has changed."""

import os
import tempfile
import unittest

from relay_case import NO_ADAPTER, SCAN, RelayCase, bluez_env, free_port, harness, scenario

NOT_RUNNING = ("[!] BlueZ (bluetoothd) is not running: start the Bluetooth service "
               "(systemctl start bluetooth).\n")
NO_BUS = "[!] The system D-Bus cannot be reached ("
REFUSED = "[!] The system bus's policy refuses this user access to BlueZ ("
DENY_BLUEZ = """<policy context="mandatory"><deny send_destination="org.bluez"/></policy>"""


class BluezNoAdapterCause(RelayCase):
    def start_bridge_with(self, env):
        self.port = free_port()
        bridge = harness.Bridge(["Quorvane", str(self.port)], name="quorvane_relay", env=env)
        self.addCleanup(self.check_no_sanitizer_report, bridge)
        self.addCleanup(bridge.stop)
        return bridge

    def after_retries(self, bridge, count=3):
        """Standard error once the usual line came count times (2 s apart)."""
        at = -1
        for _ in range(count):
            at = bridge.err.wait_for(NO_ADAPTER, timeout=30, start=at + 1)
        return bridge.err.text()

    def test_each_cause_is_named_once_beside_the_usual_line(self):
        missing = os.path.join(tempfile.gettempdir(), "quorvane-no-bus", "socket")
        cases = [
            # (case, how the bridge is started, the cause line)
            ("no system bus",
             lambda: dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + missing), NO_BUS),
            ("policy refuses the bridge",
             lambda: self.start_env(scenario(), DENY_BLUEZ).env(), REFUSED),
            ("no BlueZ on the bus", lambda: self.without_bluez().env(), NOT_RUNNING),
        ]
        for case, make_env, cause in cases:
            with self.subTest(case=case):
                bridge = self.start_bridge_with(make_env())
                err = self.after_retries(bridge)
                self.assertEqual(err.count(cause), 1, err)
                line = err[err.index(cause):].split("\n", 1)[0]
                self.assertTrue(line.isprintable(), line)
                self.doCleanups()

    def test_the_cause_is_named_again_after_bluez_came_and_went(self):
        env = self.without_bluez()
        bridge = self.start_bridge_with(env.env())
        self.after_retries(bridge, 2)
        env.start_bluez()
        bridge.out.wait_for(SCAN, timeout=30)
        env.stop_bluez()
        err = self.after_retries(bridge, 4)
        self.assertEqual(err.count(NOT_RUNNING), 2, err)

    def start_env(self, scen, extra_policy=""):
        env = bluez_env.BluezEnv(scen, extra_policy=extra_policy)
        self.addCleanup(env.close)
        return env

    def without_bluez(self):
        env = self.start_env(scenario())
        env.stop_bluez()
        return env


if __name__ == "__main__":
    unittest.main()
