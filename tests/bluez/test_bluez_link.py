"""The real bridge on the BlueZ backend against the mock BlueZ: adapter and radio, the
already-paired shortcut, 1 MiB relayed through notifications, link loss and a bluetoothd that
vanishes and returns, all with the TCP client staying connected."""

import random
import time
import unittest

import bluez_env
from relay_case import (DISCONNECT, GADGET, GADGET_HEX, NO_ADAPTER, READY, SCAN, RelayCase,
                        echo, gadget, scenario, wait_until)

RADIO_ON = "[*] Bluetooth radio was powered off/asleep. Requesting power-on...\n"


class BluezLink(RelayCase):
    def test_no_adapter_is_reported_each_attempt_until_bluez_brings_one(self):
        env = self.start_bluez(scenario(adapters=False))
        bridge = self.start_bridge()
        at = bridge.err.wait_for(NO_ADAPTER, timeout=20)
        bridge.err.wait_for(NO_ADAPTER, start=at + 1, timeout=20)

        env.stop_bluez()  # org.bluez not on the bus at all: the same line
        mark = len(bridge.err.data())
        bridge.err.wait_for(NO_ADAPTER, start=mark, timeout=20)
        self.assertNotIn(SCAN, bridge.out.text())

        env.start_bluez(scenario(gadget(paired=True)))
        bridge.out.wait_for(SCAN, timeout=30)
        bridge.out.wait_for(READY, timeout=30)
        self.assertNotIn("BLE Error", bridge.err.text())

    def test_radio_that_is_off_is_switched_on_and_the_scan_follows(self):
        self.start_bluez(scenario(gadget(paired=True), powered=False))
        bridge = self.start_bridge()
        at = bridge.out.wait_for(RADIO_ON, timeout=20)
        bridge.out.wait_for(SCAN, start=at)
        bridge.out.wait_for(READY, start=at, timeout=30)
        self.assertEqual(bridge.err.text(), "")

    def test_already_paired_gadget_is_taken_without_a_question(self):
        self.start_bluez(scenario(
            gadget(paired=True, rssi=-80),
            gadget("C0:FF:EE:00:00:02", "Quorvane-New", rssi=-40, pairing="passkey")))
        bridge = self.start_bridge()
        bridge.out.wait_for(f"[*] Connecting to already-paired device: Quorvane-1 [{GADGET_HEX}]\n",
                            timeout=30)
        bridge.out.wait_for("[*] Device is already paired with this PC.\n")
        bridge.out.wait_for(READY, timeout=30)
        self.assertNotIn("[?]", bridge.out.text())
        state = self.state()
        self.assertTrue(state["connected"])
        self.assertEqual(state["notify_sessions"], 1)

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

    def test_connect_failure_shows_what_bluez_said(self):
        self.start_bluez(scenario(gadget(
            paired=True, connect_error="org.bluez.Error.Failed:le-connection-abort-by-local")))
        bridge = self.start_bridge()
        bridge.err.wait_for(
            "[!] BLE Error: le-connection-abort-by-local (org.bluez.Error.Failed)\n", timeout=30)


if __name__ == "__main__":
    unittest.main()
