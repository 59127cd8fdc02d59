"""The real bridge on the BlueZ backend pairing through the mock BlueZ, which calls the bridge's
agent: the choice among unpaired gadgets and the PIN typed in a real terminal (tmux), a PIN
that is no number, the numeric comparison refused and then accepted, and both prompts with the
console input ended."""

import unittest

from relay_case import (GADGET, PAIRED, PIN, READY, RelayCase, echo, free_port, gadget,
                        harness, scenario)

SELECT = "[?] Select a device number (1-2, or 0 to rescan): "
NO_INPUT = ("[!] Pairing needs a PIN, and no console input is available: run the bridge once in a "
            "terminal to pair the gadget. Retrying without sending a PIN...\n")
FAILED = "[!] Pairing failed (Status: 9).\n"


class BluezPairing(RelayCase):
    def test_pin_that_is_no_number_is_refused_and_the_next_attempt_asks_again(self):
        self.start_bluez(scenario(gadget(pairing="passkey", passkey=482913)))
        bridge = self.start_bridge()
        at = bridge.out.wait_for(PIN, timeout=30)
        bridge.type("48z913\n")  # cannot be given to BlueZ, which takes 0 to 999999 only
        bridge.err.wait_for("[!] Pairing failed (Status: 9).\n", timeout=30)
        self.assertFalse(self.state()["paired"])

        at = bridge.out.wait_for(PIN, start=at + len(PIN), timeout=30)
        bridge.type("482913\n")
        bridge.out.wait_for(PAIRED, start=at, timeout=30)
        bridge.out.wait_for(READY, start=at, timeout=30)
        state = self.state()
        self.assertTrue(state["paired"])
        self.assertTrue(state["trusted"])

    def test_numeric_comparison_refused_fails_and_accepted_pairs(self):
        self.start_bluez(scenario(gadget(pairing="confirm", passkey=70707)))
        bridge = self.start_bridge()
        question = "[?] Confirm PIN matches [070707] (y/n): "
        at = bridge.out.wait_for(question, timeout=30)
        bridge.type("n\n")
        bridge.err.wait_for("[!] Pairing failed (Status: 9).\n", timeout=30)

        at = bridge.out.wait_for(question, start=at + len(question), timeout=30)
        bridge.type("y\n")
        bridge.out.wait_for(PAIRED, start=at, timeout=30)
        bridge.out.wait_for(READY, start=at, timeout=30)
        client = self.connect_client()
        self.assertEqual(echo(client, b"paired"), b"paired")

    def check_ended_input_cancels_every_request(self, pairing, method):
        self.start_bluez(scenario(gadget(pairing=pairing, passkey=482913)))
        bridge = self.start_bridge()
        bridge.close_input()
        bridge.err.wait_for(NO_INPUT, timeout=30)
        at = bridge.err.wait_for(FAILED, timeout=30)
        bridge.err.wait_for(FAILED, start=at + len(FAILED), timeout=30)  # the next attempt

        self.assertEqual(bridge.err.text().count(NO_INPUT), 1)
        replies = [str(args) for name, args in self.env.mock().Calls() if name == "AgentReply"]
        self.assertGreaterEqual(len(replies), 2)
        # Every request was cancelled: the gadget never got a passkey or a confirmation.
        for reply in replies:
            self.assertEqual(reply, f"'{method}' 'org.bluez.Error.Canceled'")
        self.assertFalse(self.state()["paired"])

    def test_ended_input_cancels_the_passkey_request_instead_of_answering_it(self):
        self.check_ended_input_cancels_every_request("passkey", "RequestPasskey")

    def test_ended_input_cancels_the_confirmation_instead_of_refusing_it(self):
        self.check_ended_input_cancels_every_request("confirm", "RequestConfirmation")


class BluezPairingInTerminal(RelayCase):
    """The selection and the PIN typed into a real terminal, where the keyboard watcher runs."""

    def setUp(self):
        if not harness.Pane.available():
            self.skipTest("tmux is not installed")

    def test_choice_and_pin_typed_in_the_terminal_pair_the_strongest_gadget(self):
        env = self.start_bluez(scenario(
            gadget("C0:FF:EE:00:00:02", "Quorvane-Weak", rssi=-70, pairing="passkey"),
            gadget(GADGET, "Quorvane-Strong", rssi=-40, pairing="passkey", passkey=4829)))
        port = free_port()
        pane = harness.Pane(["env", f"DBUS_SYSTEM_BUS_ADDRESS={env.address}",
                             harness.program("quorvane_relay"), "Quorvane", str(port)])
        self.addCleanup(pane.close)

        pane.wait_for(SELECT.rstrip(), timeout=30)
        listing = pane.text()
        self.assertLess(listing.index("[1] Quorvane-Strong"), listing.index("[2] Quorvane-Weak"))
        pane.keys("1", "Enter")

        pane.wait_for(PIN.rstrip(), timeout=30)
        pane.keys("004829", "Enter")
        pane.wait_for(PAIRED.strip(), timeout=30)
        pane.wait_for(READY.strip(), timeout=30)
        self.assertTrue(self.state(GADGET)["paired"])
        self.assertFalse(self.state("C0:FF:EE:00:00:02")["paired"])

        client = harness.connect(port)
        self.addCleanup(client.close)
        self.assertEqual(echo(client, b"typed"), b"typed")
        self.assertNotIn("Sanitizer", pane.text())


if __name__ == "__main__":
    unittest.main()
