"""The real bridge on the BlueZ backend relaying through the mock BlueZ: 1 MiB byte-exact through
notifications (on AcquireNotify's socket, and on StartNotify's signals when BlueZ keeps the
socket), link loss and a bluetoothd that vanishes and returns, with the TCP client
connected throughout."""

import random
import time
import unittest

from relay_case import (DISCONNECT, GADGET, NO_ADAPTER, READY, SCAN, RelayCase, echo,
                        gadget, scenario, wait_until)


class BluezRelay(RelayCase):
    def echo_a_mebibyte(self, way, **options):
        env = self.start_bluez(scenario(gadget(paired=True, mtu=247, **options)))
        bridge = self.start_bridge()
        bridge.out.wait_for(READY, timeout=30)
        client = self.connect_client()
        data = random.Random(4711).randbytes(1 << 20)

        started = time.monotonic()
        self.assertEqual(echo(client, data), data)
        elapsed = time.monotonic() - started
        print(f"\n[ bench ] 1 MiB through the bridge and the mock ({way}): {elapsed:.2f} s, "
              f"{len(data) / 1000 / elapsed:.0f} kB/s")

        writes = [bytes(w[0]) for w in env.mock().GetWrites(GADGET)]
        self.assertEqual(b"".join(writes), data)
        self.assertEqual(max(len(w) for w in writes), 244)
        self.assertEqual(bridge.err.text(), "")
        self.assertEqual(self.state()["notify_dropped"], 0)

    def test_a_mebibyte_comes_back_byte_exact_through_the_notify_socket(self):
        self.echo_a_mebibyte("AcquireNotify")
        state = self.state()
        self.assertTrue(state["notify_acquired"])
        self.assertEqual(state["notify_sessions"], 0)

    def test_a_mebibyte_comes_back_byte_exact_through_signals_when_bluez_keeps_the_socket(self):
        self.echo_a_mebibyte("StartNotify", acquire_notify="error:org.bluez.Error.NotSupported")
        state = self.state()
        self.assertFalse(state["notify_acquired"])
        self.assertEqual(state["notify_sessions"], 1)

    def test_link_loss_reconnects_while_the_client_stays_connected(self):
        env = self.start_bluez(scenario(gadget(paired=True)))
        bridge = self.start_bridge()
        first = bridge.out.wait_for(READY, timeout=30)
        client = self.connect_client()
        self.assertEqual(echo(client, b"before"), b"before")

        env.mock().DropLink(GADGET)
        lost = bridge.out.wait_for(DISCONNECT, start=first)
        bridge.out.wait_for(SCAN, start=lost, timeout=20)
        bridge.out.wait_for(READY, start=lost, timeout=40)
        self.assertEqual(echo(client, b"after"), b"after")
        self.assertEqual(bridge.out.text().count(DISCONNECT), 1)
        # The socket of the lost link went with it; the new link has one of its own.
        self.assertTrue(self.state()["notify_acquired"])
        calls = [str(c[0]) for c in env.mock().Calls()]
        self.assertEqual(calls.count("AcquireNotify"), 2)
        self.assertNotIn("StartNotify", calls)

    def test_bluez_vanishing_and_returning_is_survived(self):
        env = self.start_bluez(scenario(gadget(paired=True)))
        bridge = self.start_bridge()
        first = bridge.out.wait_for(READY, timeout=30)
        client = self.connect_client()

        env.stop_bluez()  # bluetoothd stops: every object, agent and session is gone
        bridge.out.wait_for(DISCONNECT, start=first, timeout=20)
        bridge.err.wait_for(NO_ADAPTER, timeout=20)

        mark = len(bridge.out.data())
        env.start_bluez()
        bridge.out.wait_for(READY, start=mark, timeout=40)
        self.assertEqual(echo(client, b"still here"), b"still here")
        wait_until(lambda: self.state()["notify_acquired"], 10, "a new notify socket")
        calls = [str(c[0]) for c in env.mock().Calls()]
        self.assertIn("RegisterAgent", calls)  # the restarted BlueZ knows the agent again


if __name__ == "__main__":
    unittest.main()
