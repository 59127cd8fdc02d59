"""The real bridge stopped while BlueZ hangs (the mock frozen by SIGSTOP, its name still on the
bus): wherever the bridge stands, the stop ends within 3 s, by the signal, without an error
line, and a second signal ends the process at once."""

import signal
import time
import unittest

from relay_case import (NO_ADAPTER, PIN, READY, SCAN, RelayCase, gadget, scenario,
                        wait_until)

LISTENING = "[*] TCP Server listening on "
STOPPING = "[*] Stopping: releasing the gadget...\n"
ALREADY_PAIRED = "[*] Device is already paired with this PC.\n"

# (phase, scenario, the line after which BlueZ hangs; None: it hangs before the bridge starts)
PHASES = [
    ("start-up lookup", scenario(), None),
    ("scan", scenario(), SCAN),
    ("connect", scenario(gadget(paired=True, connect_hold=True)), ALREADY_PAIRED),
    ("pairing", scenario(gadget(pairing="passkey", passkey=482913)), PIN),
    ("link up", scenario(gadget(paired=True)), READY),
]

HUNG_BOUND = 3.0  # seconds, what the README promises with a hung BlueZ
AT_ONCE = 1.0


class BluezHungStop(RelayCase):
    def stop_while_hung(self, scen, hang_after, signals):
        env = self.start_bluez(scen)
        if hang_after is None:
            env.freeze_bluez()
        bridge = self.start_bridge()
        bridge.out.wait_for(LISTENING, timeout=30)
        if hang_after is None:
            # Connected, the bridge asks BlueZ for its objects at once.
            wait_until(lambda: env.has_client(bridge.proc.pid), 10, "the bridge on the bus")
        else:
            bridge.out.wait_for(hang_after, timeout=30)
            env.freeze_bluez()

        started = time.monotonic()
        bridge.signal(signal.SIGTERM)
        if signals == 2:
            bridge.out.wait_for(STOPPING, timeout=HUNG_BOUND)
            started = time.monotonic()
            bridge.signal(signal.SIGTERM)
        status = bridge.wait(timeout=30)
        elapsed = time.monotonic() - started
        self.assertEqual(status, -signal.SIGTERM)
        self.assertLess(elapsed, AT_ONCE if signals == 2 else HUNG_BOUND, "the stop took too long")
        bridge.out.wait_closed()
        bridge.err.wait_closed()
        self.assertIn(STOPPING, bridge.out.text())
        self.assertNotIn(NO_ADAPTER, bridge.err.text())
        self.assertNotIn("[!] BLE Error", bridge.err.text())

    def test_the_stop_is_bounded_wherever_bluez_hangs_and_a_second_signal_ends_it_at_once(self):
        for phase, scen, hang_after in PHASES:
            for signals in (1, 2):
                with self.subTest(phase=phase, signals=signals):
                    self.stop_while_hung(scen, hang_after, signals)
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main()
