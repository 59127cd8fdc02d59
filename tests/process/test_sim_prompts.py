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

    def test_a_pin_prompt_without_standard_input_fails_the_attempt_instead_of_waiting(self):
        port = free_port()
        bridge = harness.Bridge(
            ["Quorvane", str(port), "--sim-gadget=Quorvane-Pin,unpaired,pin=482913"],
            preexec_fn=lambda: os.close(0))
        self.addCleanup(bridge.stop)
        bridge.out.wait_for(PIN, timeout=20)
        bridge.err.wait_for("[!] Pairing failed (Status: 9).\n", timeout=10)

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
                             "--sim-gadget=Quorvane-Pin,unpaired,pin=4v8291"])
        self.addCleanup(pane.close)

        pane.wait_for(PIN.rstrip())
        # A "v" in the answer would toggle the verbose dump if the prompt lost it to the
        # keyboard watcher; the gadget would then see a wrong PIN.
        pane.keys("4v8291", "Enter")

        pane.wait_for(PAIRED.strip())
        pane.wait_for(READY.strip())
        self.assertNotIn("Verbose hex dump mode: ON", pane.text())


if __name__ == "__main__":
    unittest.main()
