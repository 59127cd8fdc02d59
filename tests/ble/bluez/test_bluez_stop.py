"""The real bridge on the BlueZ backend stopped by SIGTERM and by SIGINT while a client is
connected and the link is up: the client sees an orderly close, the gadget is disconnected and
the agent unregistered before the process ends, within 2 s and by the signal; a second start
links again without pairing."""

import signal
import time
import unittest

from relay_case import PIN, READY, RelayCase, echo, gadget, scenario

STOPPING = "[*] Stopping: releasing the gadget...\n"
ALREADY_PAIRED = "[*] Device is already paired with this PC.\n"


class BluezStop(RelayCase):
    def link_up_and_stop(self, sig):
        bridge = self.start_bridge()
        bridge.out.wait_for(PIN, timeout=30)
        bridge.type("482913\n")
        bridge.out.wait_for(READY, timeout=30)
        client = self.connect_client()
        self.assertEqual(echo(client, b"before the stop"), b"before the stop")
        self.env.mock().ForgetCalls()

        started = time.monotonic()
        bridge.signal(sig)
        status = bridge.wait(timeout=10)
        elapsed = time.monotonic() - started
        self.assertEqual(status, -sig)
        self.assertLess(elapsed, 2.0, "the stop took too long")
        bridge.out.wait_for(STOPPING)
        client.settimeout(5)
        self.assertEqual(client.recv(64), b"", "an orderly close (EOF), not a reset")

        calls = [str(name) for name, _ in self.env.mock().Calls()]
        self.assertIn("Disconnect", calls)
        self.assertIn("UnregisterAgent", calls)
        self.assertFalse(self.state()["connected"])
        self.assertTrue(self.state()["paired"])

    def second_start_links_without_pairing(self):
        self.env.mock().ForgetCalls()
        again = self.start_bridge()
        again.out.wait_for(ALREADY_PAIRED, timeout=30)
        again.out.wait_for(READY, timeout=30)
        self.assertNotIn(PIN, again.out.text())
        self.assertNotIn("Pair", [str(name) for name, _ in self.env.mock().Calls()])
        client = self.connect_client()
        self.assertEqual(echo(client, b"after the stop"), b"after the stop")

    def test_sigterm_and_sigint_release_the_gadget_and_a_second_start_links_again(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.start_bluez(scenario(gadget(pairing="passkey", passkey=482913)))
                self.link_up_and_stop(sig)
                self.second_start_links_without_pairing()
                self.bridge.stop()
                self.env.close()


if __name__ == "__main__":
    unittest.main()
