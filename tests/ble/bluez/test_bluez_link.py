"""The real bridge on the BlueZ backend against the mock BlueZ: no adapter, a radio switched
on, the already-paired shortcut and BlueZ's own words in the error line."""

import unittest

from relay_case import (GADGET_HEX, NO_ADAPTER, READY, SCAN, RelayCase, gadget, scenario)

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
        self.assertTrue(state["notify_acquired"])

    def test_connect_failure_shows_what_bluez_said(self):
        self.start_bluez(scenario(gadget(
            paired=True, connect_error="org.bluez.Error.Failed:le-connection-abort-by-local")))
        bridge = self.start_bridge()
        bridge.err.wait_for(
            "[!] BLE Error: le-connection-abort-by-local (org.bluez.Error.Failed)\n", timeout=30)


if __name__ == "__main__":
    unittest.main()
