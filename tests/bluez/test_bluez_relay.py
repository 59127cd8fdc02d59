"""The real bridge on the BlueZ backend relaying through the mock BlueZ: 1 MiB byte-exact through
notifications, link loss and a bluetoothd that vanishes and returns, with the TCP client
connected throughout."""

import random
import time
import unittest

from relay_case import (DISCONNECT, GADGET, NO_ADAPTER, READY, SCAN, RelayCase, echo,
                        gadget, scenario, wait_until)


class BluezRelay(RelayCase):
    def test_a_mebibyte_comes_back_byte_exact_in_chunks_of_mtu_minus_3(self):
        env = self.start_bluez(scenario(gadget(paired=True, mtu=247)))
        bridge = self.start_bridge()
        bridge.out.wait_for(READY, timeout=30)
        client = self.connect_client()
        data = random.Random(4711).randbytes(1 << 20)

        started = time.monotonic()
        self.assertEqual(echo(client, data), data)
        elapsed = time.monotonic() - started
        print(f"\n[ bench ] 1 MiB through the bridge and the mock: {elapsed:.2f} s, "
              f"{len(data) / 1000 / elapsed:.0f} kB/s")

        writes = [bytes(w[0]) for w in env.mock().GetWrites(GADGET)]
        self.assertEqual(b"".join(writes), data)
        self.assertEqual(max(len(w) for w in writes), 244)
        self.assertEqual(bridge.err.text(), "")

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
        wait_until(lambda: self.state()["notify_sessions"] == 1, 10, "a new notify session")
        calls = [str(c[0]) for c in env.mock().Calls()]
        self.assertIn("RegisterAgent", calls)  # the restarted BlueZ knows the agent again


if __name__ == "__main__":
    unittest.main()
