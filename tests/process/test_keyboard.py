"""The V key in a real terminal: the program runs in a tmux pane, keys are typed into it, and the
pane's terminal settings are compared before the program started and after it ended."""

import os
import signal
import socket
import time
import unittest

import harness
from harness import free_port


def wait_until(predicate, timeout, what):
    return harness.wait_until(predicate, timeout, what, interval=0.01)


ON = "[*] Verbose hex dump mode: ON"
OFF = "[*] Verbose hex dump mode: OFF"

PIN_PROMPT = "[?] Enter the 6-digit PIN for your gadget: "


def toggles(pane):
    return [line for line in pane.text().splitlines() if line in (ON, OFF)]


class KeyboardWatcher(unittest.TestCase):
    def start(self, port=None, args=None, name="quorvane_relay"):
        port = port or free_port()
        pane = harness.Pane([harness.program(name), *(args or ["Gadget1", str(port)])])
        self.addCleanup(pane.close)
        wait_until(lambda: pane.file("before"), 10, "the pane's start")
        return pane, port

    def wait_for_toggles(self, pane, expected):
        started = time.monotonic()
        wait_until(lambda: toggles(pane) == expected, 10, f"toggle messages {expected}")
        return time.monotonic() - started

    def test_v_toggles_arrows_and_function_keys_do_not_and_ctrl_c_restores(self):
        pane, port = self.start()
        wait_until(lambda: f"listening on 0.0.0.0:{port}" in pane.text(), 10, "listening")
        before = pane.file("before")
        self.assertNotEqual(pane.settings_now(), before, "the terminal is not in key mode")

        pane.keys("v")
        took = self.wait_for_toggles(pane, [ON])
        print(f"\nV shown after {took * 1000:.0f} ms")
        pane.keys("V")
        self.wait_for_toggles(pane, [ON, OFF])

        pane.keys("Up", "Down", "Left", "Right", "Home", "End", "PPage", "NPage", "F1", "F2",
                  "F5", "F12", "S-F3", "C-Right", "M-v", "Escape")
        time.sleep(1.0)  # many polls: any toggle would have shown by now
        self.assertEqual(toggles(pane), [ON, OFF])
        pane.keys("v")  # keys are still read after the sequences (and the lone Escape)
        self.wait_for_toggles(pane, [ON, OFF, ON])

        pane.keys("C-c")
        self.assertEqual(wait_until(lambda: pane.file("status"), 10, "the end").strip(),
                         str(128 + signal.SIGINT))
        self.assertEqual(wait_until(lambda: pane.file("after"), 10, "stty"), before)

    def test_terminal_is_restored_after_sigterm_sighup_and_an_error_exit(self):
        for how in ("SIGTERM", "SIGHUP", "port taken"):
            with self.subTest(how=how):
                holder = None
                port = free_port()
                if how == "port taken":
                    holder = socket.socket()
                    holder.bind(("0.0.0.0", port))
                    holder.listen()
                    self.addCleanup(holder.close)
                pane, _ = self.start(port)
                if holder is None:
                    wait_until(lambda: f"listening on 0.0.0.0:{port}" in pane.text(), 10,
                               "listening")
                    self.assertNotEqual(pane.settings_now(), pane.file("before"))
                    pid = int(wait_until(lambda: pane.file("pid"), 10, "pid"))
                    os.kill(pid, getattr(signal, how))
                    expected = str(128 + getattr(signal, how))
                else:
                    expected = "1"
                self.assertEqual(wait_until(lambda: pane.file("status"), 10, "the end").strip(),
                                 expected)
                self.assertEqual(wait_until(lambda: pane.file("after"), 10, "stty"),
                                 pane.file("before"))

    def test_keys_typed_into_a_pin_prompt_go_to_the_prompt(self):
        port = free_port()
        gadget = "--sim-gadget=Quorvane-Pin,pin=123456,unpaired"
        pane, _ = self.start(port, ["Quorvane", str(port), gadget], name="quorvane_relay_sim")
        wait_until(lambda: PIN_PROMPT in pane.text(), 30, "the PIN prompt")
        pane.keys("v")
        wait_until(lambda: PIN_PROMPT + "v" in pane.text(), 10, "the v echoed in the prompt")
        time.sleep(0.5)  # many polls of the watcher
        self.assertEqual(toggles(pane), [])
        pane.keys("BSpace", "1", "2", "3", "4", "5", "6", "Enter")  # the erase key edits the line
        wait_until(lambda: "[+] Paired and bonded with PC!" in pane.text(), 30, "pairing")
        wait_until(lambda: "[+] BLE Encrypted & Ready" in pane.text(), 30, "the link")
        pane.keys("v")  # single keys again once the prompt is done
        self.wait_for_toggles(pane, [ON])
        pane.keys("C-c")
        self.assertEqual(wait_until(lambda: pane.file("after"), 10, "stty"), pane.file("before"))


if __name__ == "__main__":
    unittest.main()
