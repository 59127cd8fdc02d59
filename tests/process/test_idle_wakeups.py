"""The bridge at rest: linked to the simulated gadget, with a terminal on standard input and no
client, its threads together wake up at most twice a second (the beacon's second among them).
The wake-ups are the voluntary context switches of every thread, from /proc/PID/task/*/status."""

import glob
import os
import signal
import time
import unittest

import harness

IDLE_SECONDS = 10
MOST_PER_SECOND = 2.0
ON = "[*] Verbose hex dump mode: ON"


def voluntary_switches(pid):
    """Voluntary context switches per thread id, over the threads alive now."""
    counts = {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[status.split("/")[4]] = int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return counts


@unittest.skipUnless(harness.Pane.available(), "needs tmux")
@unittest.skipIf(os.environ.get("QUORVANE_SANITIZE"),
                 "a sanitizer's runtime adds threads and wake-ups of its own (ThreadSanitizer's "
                 "background thread wakes about ten times a second)")
class IdleWakeUps(unittest.TestCase):
    def test_a_linked_bridge_with_a_terminal_sleeps_between_beacons_and_still_answers_a_key(self):
        port = harness.free_port()
        pane = harness.Pane([harness.program("quorvane_relay_sim"), "Quorvane", str(port)])
        self.addCleanup(pane.close)
        pane.wait_for("[+] BLE Encrypted & Ready", timeout=30)
        pid = int(harness.wait_until(lambda: pane.file("pid"), 10, "pid"))
        time.sleep(1.0)  # the link's set-up is over

        before = voluntary_switches(pid)
        started = time.monotonic()
        time.sleep(IDLE_SECONDS)
        after = voluntary_switches(pid)
        seconds = time.monotonic() - started
        per_thread = {tid: after[tid] - before.get(tid, 0) for tid in after}
        per_second = sum(per_thread.values()) / seconds
        print(f"\n{per_second:.2f} wake-ups per second over {seconds:.1f} s "
              f"({len(per_thread)} threads: {sorted(per_thread.values(), reverse=True)})")
        self.assertLessEqual(per_second, MOST_PER_SECOND)

        # The watcher that slept all that time still answers a key at once.
        typed = time.monotonic()
        pane.keys("v")
        harness.wait_until(lambda: ON in pane.text(), 10, "the toggle", interval=0.01)
        print(f"V shown after {(time.monotonic() - typed) * 1000:.0f} ms")

        os.kill(pid, signal.SIGTERM)
        harness.wait_until(lambda: pane.file("after"), 10, "the end")
        self.assertEqual(pane.file("after"), pane.file("before"))


if __name__ == "__main__":
    unittest.main()
