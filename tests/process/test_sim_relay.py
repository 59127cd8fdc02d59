"""The simulated bridge relaying bytes end to end: a TCP client on one side, the simulated echo
gadget on the other, with the keepalive and a link drop in between."""

import os
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import echo, free_port


def wait_until(predicate, timeout, what):
    return harness.wait_until(predicate, timeout, what, interval=0.02)

READY = "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"
DISCONNECT = "[-] BLE Gadget disconnected. Releasing handles to reconnect...\n"






def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""




def echo_between_keepalives(sock, data, timeout=20.0):
    """Echoes data that holds no 0x00 byte while the echo gadget may also return keepalive
    bytes (0x00) that went out during a quiet spell; those are skipped."""
    assert b"\x00" not in data
    sock.sendall(data)
    received = b""
    deadline = time.monotonic() + timeout
    while len(received) < len(data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"got {received!r} of {data!r} in {timeout}s")
        sock.settimeout(left)
        chunk = sock.recv(len(data))
        if not chunk:
            raise AssertionError(f"connection closed after {received!r}")
        received += chunk.replace(b"\x00", b"")
    return received


class SimRelay(unittest.TestCase):
    def start(self, *sim_args, port=None):
        port = port or free_port()
        bridge = harness.Bridge(["Quorvane", str(port), *sim_args])
        self.addCleanup(bridge.stop)
        bridge.out.wait_for(READY, timeout=20)
        return bridge, port

    def test_a_mebibyte_of_random_bytes_comes_back_exact_and_in_order(self):
        bridge, port = self.start()
        client = harness.connect(port)
        self.addCleanup(client.close)
        data = random.Random(20260407).randbytes(1 << 20)

        self.assertEqual(echo(client, data), data)
        self.assertEqual(bridge.err.text(), "")

    def test_keepalive_reaches_the_gadget_after_2500_ms_of_silence(self):
        log = os.path.join(tempfile.mkdtemp(prefix="quorvane-writes-"), "writes.log")
        bridge, port = self.start("--sim-gadget=Quorvane-Sim,no-echo", f"--sim-write-log={log}")
        client = harness.connect(port)
        self.addCleanup(client.close)
        bridge.out.wait_for(f"connected on port {port}!")
        client.sendall(b"\x01")
        sent = time.monotonic()
        wait_until(lambda: "without\t01\n" in read_text(log), 10, "the client's byte")

        wait_until(lambda: "without\t00\n" in read_text(log), 10, "the keepalive")
        quiet = time.monotonic() - sent
        self.assertGreaterEqual(quiet, 2.4, "the keepalive came before 2500 ms of silence")
        self.assertEqual(read_text(log).splitlines()[:2],
                         ["Quorvane-Sim\twithout\t01", "Quorvane-Sim\twithout\t00"])

    def test_a_write_log_that_cannot_be_opened_ends_start_up_with_its_path_made_printable(self):
        result = subprocess.run(
            [harness.program("quorvane_relay_sim"), "--sim-write-log=/nonexistent/\x1b]0;x\x07"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"[!] Cannot open the write log /nonexistent/?]0;x?: "
                                        b"No such file or directory\n")

    def test_link_drop_keeps_the_client_and_relaying_resumes_once_the_link_is_back(self):
        bridge, port = self.start()
        client = harness.connect(port)
        self.addCleanup(client.close)
        self.assertEqual(echo(client, b"before"), b"before")
        ready_at = bridge.out.text().rindex(READY)

        bridge.signal(signal.SIGUSR1)

        at = bridge.out.wait_for(DISCONNECT, start=ready_at)
        bridge.out.wait_for(READY, start=at, timeout=20)  # a fresh attempt, scan included
        self.assertEqual(bridge.out.text().count(DISCONNECT), 1)
        # The same client, never dropped, is relayed again. It was quiet across the drop, so
        # echoed keepalives may come first.
        self.assertEqual(echo_between_keepalives(client, b"after the drop"), b"after the drop")
        self.assertNotIn("TCP Client disconnected", bridge.out.text())
        self.assertEqual(bridge.err.text(), "")

    def test_the_next_client_gets_none_of_the_echo_still_in_flight(self):
        bridge, port = self.start()
        gone = harness.connect(port)
        bridge.out.wait_for(f"connected on port {port}!")
        drained = threading.Thread(target=self._discard, args=(gone,), daemon=True)
        drained.start()
        # Enough to keep the link busy, then away without a word.
        gone.sendall(random.Random(13).randbytes(4 << 20).replace(b"\x00", b"\x01"))
        gone.shutdown(socket.SHUT_RDWR)  # wakes the reader too
        drained.join(10)
        gone.close()
        bridge.out.wait_for("[-] TCP Client disconnected.\n")

        nxt = harness.connect(port)
        self.addCleanup(nxt.close)
        bridge.out.wait_for(f"connected on port {port}!", start=bridge.out.text().rindex("[-]"))
        stale = b""
        deadline = time.monotonic() + 1.0  # well before a keepalive could come back
        while (left := deadline - time.monotonic()) > 0:
            nxt.settimeout(left)
            try:
                chunk = nxt.recv(1 << 16)
            except TimeoutError:
                break
            if not chunk:
                break
            stale += chunk
        self.assertEqual(stale, b"")

    def test_a_client_waiting_in_the_queue_gets_only_the_answers_to_its_own_writes(self):
        # A paced link: the echo of the last writes is still on its way when the client leaves.
        port = free_port()
        bridge = harness.Bridge(["-v", "Quorvane", str(port), "--sim-link-timing"])
        self.addCleanup(bridge.stop)
        bridge.out.wait_for(READY, timeout=20)
        gone = harness.connect(port)
        bridge.out.wait_for(f"connected on port {port}!")
        nxt = harness.connect(port)  # waits in the listen queue while the first is served
        self.addCleanup(nxt.close)
        gone.sendall(b"\x01" * 8192)
        gone.shutdown(socket.SHUT_WR)  # leaves once the bridge has read it all
        at = bridge.out.wait_for("[-] TCP Client disconnected.\n")
        gone.close()
        bridge.out.wait_for(f"connected on port {port}!", start=at)

        mine = bytes(range(2, 256)) * 4
        self.assertEqual(echo_between_keepalives(nxt, mine), mine)
        # What was on its way is shown as discarded in the dump, and only after the leave.
        dump = bridge.out.text()
        self.assertIn("[BLE -> DISCARDED]", dump[at:])
        self.assertNotIn("[BLE -> DISCARDED]", dump[:at])
        self.assertEqual(bridge.err.text(), "")

    @staticmethod
    def _discard(sock):
        try:
            while sock.recv(1 << 16):
                pass
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
