"""Shared pieces of the process tests that run the real quorvane_relay against the mock BlueZ on
a private bus (inside the private network namespace CTest gives every process test)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "process"))

import bluez_env  # noqa: E402
import harness  # noqa: E402
from harness import free_port, wait_until  # noqa: E402,F401  (the BlueZ tests import them from here)


def echo(sock, data, timeout=120.0):
    return harness.echo(sock, data, timeout)


GADGET = "C0:FF:EE:00:00:01"
GADGET_HEX = "0xc0ffee000001"
READY = "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"
DISCONNECT = "[-] BLE Gadget disconnected. Releasing handles to reconnect...\n"
NO_ADAPTER = "[!] No Bluetooth adapter detected (USB radio may be asleep). Retrying...\n"
SCAN = "[*] Scanning BLE for \"Quorvane\" or UUID 6E400001 (3 seconds)...\n"
PAIRED = "[+] Paired and bonded with PC!\n"
PIN = "[?] Enter the 6-digit PIN for your gadget: "


def scenario(*gadgets, powered=True, adapters=True):
    return {"adapters": [{"name": "hci0", "powered": powered}] if adapters else [],
            "gadgets": list(gadgets)}


def gadget(address=GADGET, name="Quorvane-1", **options):
    return dict(options, address=address, name=name)








class RelayCase(unittest.TestCase):
    """Starts the mock BlueZ on a private bus and, on request, the bridge pointed at it."""

    def start_bluez(self, scen):
        self.env = bluez_env.BluezEnv(scen)
        self.addCleanup(self.env.close)
        return self.env

    def start_bridge(self, *args, filter_text="Quorvane"):
        self.port = free_port()
        bridge = harness.Bridge([filter_text, str(self.port), *args], name="quorvane_relay",
                                env=self.env.env())
        self.addCleanup(self.check_no_sanitizer_report, bridge)
        self.addCleanup(bridge.stop)
        self.bridge = bridge
        return bridge

    def check_no_sanitizer_report(self, bridge):
        """In the sanitizer builds a report goes to standard error: it fails the test."""
        for marker in ("Sanitizer", "runtime error:"):
            self.assertNotIn(marker, bridge.err.text())

    def state(self, address=GADGET):
        return {str(k): v for k, v in self.env.mock().GadgetState(address).items()}

    def connect_client(self):
        client = harness.connect(self.port)
        self.addCleanup(client.close)
        return client
