"""The orderly stop of the simulated bridge: SIGTERM, SIGINT and SIGHUP while a client is
connected and the link is up, during a pairing prompt and during a scan. The client sees an
orderly end of stream, the gadget is released, and the process ends by the same signal within
2 seconds."""

import signal
import socket
import time
import unittest

import harness
from harness import echo, free_port

READY = "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"
STOPPING = "[*] Stopping: releasing the gadget...\n"
PIN_PROMPT = "[?] Enter the 6-digit PIN for your gadget: "
STOP_LIMIT = 2.0


def read_until_end(sock, timeout=5.0):
    """Reads until the bridge closes the connection; returns the bytes and how it ended."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "eof"
        data += chunk


class OrderlyStop(unittest.TestCase):
    def stop_and_time(self, bridge, sig):
        started = time.monotonic()
        bridge.signal(sig)
        status = bridge.wait(timeout=10)
        took = time.monotonic() - started
        # What the process wrote last may still be in the pipes: read to their ends.
        bridge.out.wait_closed()
        bridge.err.wait_closed()
        return status, took

    def test_a_signal_with_a_client_and_the_link_up_closes_both_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                port = free_port()
                with harness.Bridge(["Quorvane", str(port)]) as bridge:
                    bridge.out.wait_for(READY, timeout=20)
                    client = harness.connect(port)
                    self.addCleanup(client.close)
                    bridge.out.wait_for("connected on port", timeout=10)
                    self.assertEqual(echo(client, b"before the stop"), b"before the stop")
                    # Bytes the bridge has not read yet must not turn the close into a reset.
                    client.sendall(b"x" * 1000)

                    status, took = self.stop_and_time(bridge, sig)

                    self.assertEqual(status, -sig)
                    self.assertLess(took, STOP_LIMIT)
                    _, ending = read_until_end(client)
                    self.assertEqual(ending, "eof")
                    out = bridge.out.text()
                    self.assertIn(STOPPING, out)
                    self.assertIn("[-] TCP Client disconnected.\n", out)
                    self.assertLess(out.index(STOPPING), out.index("[-] TCP Client disconnected"))
                    self.assertEqual(bridge.err.text(), "")

    def test_a_signal_ends_a_pairing_prompt_and_a_scan_at_once(self):
        cases = [
            ("pairing prompt", ["--sim-gadget=Quorvane-Pin,pin=123456,unpaired"], PIN_PROMPT),
            ("scan", ["--sim-gadget=Elsewhere"], "Scanning"),
        ]
        for name, extra, shown in cases:
            with self.subTest(waiting_in=name):
                port = free_port()
                with harness.Bridge(["Quorvane", str(port), *extra]) as bridge:
                    bridge.out.wait_for(shown, timeout=20)
                    status, took = self.stop_and_time(bridge, signal.SIGTERM)
                    self.assertEqual(status, -signal.SIGTERM)
                    self.assertLess(took, STOP_LIMIT)
                    self.assertIn(STOPPING, bridge.out.text())
                    # The stop is no failure of the link: no error line for it.
                    self.assertNotIn("[!] BLE Error", bridge.err.text())

    def test_the_port_is_free_again_and_a_new_bridge_links_at_once(self):
        port = free_port()
        with harness.Bridge(["Quorvane", str(port)]) as first:
            first.out.wait_for(READY, timeout=20)
            status, _ = self.stop_and_time(first, signal.SIGTERM)
            self.assertEqual(status, -signal.SIGTERM)
        with harness.Bridge(["Quorvane", str(port)]) as second:
            second.out.wait_for(READY, timeout=20)
            client = harness.connect(port)
            self.addCleanup(client.close)
            self.assertEqual(echo(client, b"again"), b"again")


if __name__ == "__main__":
    unittest.main()
