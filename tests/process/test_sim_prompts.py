"""The simulated bridge asking its user: the choice among several unpaired gadgets and the
pairing PIN, answered through standard input and once through a real terminal (tmux)."""

import os
import unittest

import harness
from harness import free_port

READY = "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"
SELECT = "[?] Select a device number (1-2, or 0 to rescan): "
PIN = "[?] Enter the 6-digit PIN for your gadget: "
PAIRED = "[+] Paired and bonded with PC!\n"
NO_INPUT = ("[!] Pairing needs a PIN, and no console input is available: run the bridge once in a "
            "terminal to pair the gadget. Retrying without sending a PIN...\n")
CANCELLED = "[!] Pairing failed (Status: 14).\n"


class SimPrompts(unittest.TestCase):
    def start(self, *sim_args):
        port = free_port()
        bridge = harness.Bridge(["Quorvane", str(port), *sim_args])
        self.addCleanup(bridge.stop)
        return bridge, port

    def test_selection_lists_by_signal_and_takes_the_typed_number(self):
        bridge, port = self.start("--sim-gadget=Quorvane-Weak,unpaired,rssi=-70",
                                  "--sim-gadget=Quorvane-Strong,unpaired,rssi=-40")
        at = bridge.out.wait_for(SELECT, timeout=20)
        listing = bridge.out.text()
        self.assertLess(listing.index("[1] Quorvane-Strong"), listing.index("[2] Quorvane-Weak"))

        bridge.type("7\n")  # out of range: asked again
        at = bridge.out.wait_for("[!] Invalid selection.\n" + SELECT, start=at)
        bridge.type("2\n")

        bridge.out.wait_for(PAIRED, start=at)
        bridge.out.wait_for(READY, start=at)
        client = harness.connect(port)
        self.addCleanup(client.close)
        client.sendall(b"chosen")
        self.assertEqual(harness.recv_exactly(client, 6), b"chosen")

    def test_started_without_standard_streams_they_are_the_null_device(self):
        # A closed standard stream's number would go to the first descriptor the bridge opens,
        # and a prompt would read (or a message be written to) the bridge's own descriptor.
        for fd in (0, 1, 2):
            with self.subTest(closed=fd):
                port = free_port()
                bridge = harness.Bridge(["Quorvane", str(port)],
                                        preexec_fn=lambda fd=fd: os.close(fd))
                self.addCleanup(bridge.stop)
                harness.connect(port, timeout=20).close()  # started: its descriptors are open
                self.assertEqual(os.readlink(f"/proc/{bridge.proc.pid}/fd/{fd}"), "/dev/null")

    def test_prompts_without_console_input_cancel_the_pairing_and_say_so_once(self):
        # Started without standard input (the null device), or with its pipe closed: either
        # prompt cancels the ceremony (the simulated gadget then ends it PairingCanceled, 14,
        # where a wrong or missing PIN gives 9) and the retries go on at the supervisor's pace.
        cases = [("--sim-gadget=Quorvane-Pin,unpaired,pin=482913", PIN, True),
                 ("--sim-gadget=Quorvane-Match,unpaired,pairing=confirm-pin,pin=070707",
                  "[?] Confirm PIN matches [070707] (y/n): ", False)]
        for gadget, prompt, without_stdin in cases:
            with self.subTest(gadget=gadget):
                bridge = harness.Bridge(
                    ["Quorvane", str(free_port()), gadget],
                    preexec_fn=(lambda: os.close(0)) if without_stdin else None)
                self.addCleanup(bridge.stop)
                if not without_stdin:
                    bridge.close_input()
                bridge.out.wait_for(prompt, timeout=20)
                at = bridge.err.wait_for(CANCELLED, timeout=10)
                bridge.err.wait_for(CANCELLED, start=at + len(CANCELLED), timeout=20)
                bridge.stop()

                self.assertEqual(bridge.err.text().count(NO_INPUT), 1)
                self.assertLess(bridge.err.text().index(NO_INPUT), at)
                self.assertNotIn("Status: 9", bridge.err.text())
                self.assertIn(prompt + "\n", bridge.out.text())  # the prompt's line is ended

    def test_wrong_pin_fails_the_attempt_and_the_next_attempt_asks_again(self):
        bridge, _ = self.start("--sim-gadget=Quorvane-Pin,unpaired,pin=482913")
        at = bridge.out.wait_for(PIN, timeout=20)
        bridge.type("111111\n")
        bridge.err.wait_for("[!] Pairing failed (Status: 9).\n")

        at = bridge.out.wait_for(PIN, start=at + len(PIN), timeout=20)
        bridge.type("482913\n")
        bridge.out.wait_for(PAIRED, start=at)
        bridge.out.wait_for(READY, start=at)

    def test_pin_comparison_is_confirmed_with_y(self):
        bridge, _ = self.start("--sim-gadget=Quorvane-Match,unpaired,pairing=confirm-pin,pin=070707")
        bridge.out.wait_for("[?] Confirm PIN matches [070707] (y/n): ", timeout=20)
        bridge.type("yes\n")
        bridge.out.wait_for(PAIRED)
        bridge.out.wait_for(READY)


class SimPromptInTerminal(unittest.TestCase):
    """The PIN typed into a real terminal, where the keyboard watcher reads keys too."""

    def setUp(self):
        if not harness.Pane.available():
            self.skipTest("tmux is not installed")

    def test_pin_typed_in_the_terminal_pairs_the_gadget(self):
        pane = harness.Pane([harness.program("quorvane_relay_sim"), "Quorvane", str(free_port()),
                             "--sim-gadget=Quorvane-Pin,unpaired,pin=482913"])
        self.addCleanup(pane.close)

        pane.wait_for(PIN.rstrip())
        # A "v" typed at the prompt, then erased by the terminal's line editing, would toggle
        # the verbose dump if the prompt lost it to the keyboard watcher; the erase would then
        # take the "4" and the gadget would see a wrong PIN.
        pane.keys("4v", "BSpace", "82913", "Enter")

        pane.wait_for(PAIRED.strip())
        pane.wait_for(READY.strip())
        self.assertNotIn("Verbose hex dump mode: ON", pane.text())


if __name__ == "__main__":
    unittest.main()
