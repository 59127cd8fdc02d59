"""The discovery beacon as seen from the network: the bridge on the simulated gadget announces
itself on UDP port 55555 while its link is up and no TCP client is connected.

Runs inside the private network namespace that CTest sets up (only loopback). To watch the
limited broadcast actually leave, the test adds a veth pair whose far end lives in a second
namespace of its own, with a route for 255.255.255.255 through the near end. Nothing here can
reach any other machine: the test refuses to run where any interface besides loopback exists.

Run as a script with the argument "listen", this file is the far end's listener: it prints one
JSON line per datagram it receives.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import harness

PORT = 55555
DATAGRAM = (b'{"mac":"4C:55:CC:11:22:33",\n'
            b'"version":"Quorvane-AMW007-9.0.0.0, 2021-05-13T12:00:00Z, ESP32-0.1"}')
NEAR, FAR = "qvbeacon0", "qvbeacon1"
NEAR_ADDRESS, FAR_ADDRESS = "10.77.0.1", "10.77.0.2"

# Linux socket options the socket module does not name.
IP_PKTINFO = 8
SO_TIMESTAMPNS = 35


class DatagramWatch:
    """Receives every datagram to port 55555 in the background, with the address it was sent to
    and the kernel's receive timestamp (taken as the sender's packet entered the stack)."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self._sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._sock.bind(("", PORT))
        self._sock.settimeout(0.2)
        self._cond = threading.Condition()
        self._seen = []
        self._stop = False
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        while not self._stop:
            try:
                data, ancillary, _, source = self._sock.recvmsg(2048, 256)
            except socket.timeout:
                continue
            except OSError:
                return
            record = {"data": data.hex(), "from": source[0], "to": None, "stamp": None}
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    record["to"] = socket.inet_ntoa(value[8:12])  # ipi_addr: the destination
                elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    record["stamp"] = seconds + nanoseconds / 1e9
            with self._cond:
                self._seen.append(record)
                self._cond.notify_all()

    def count(self):
        with self._cond:
            return len(self._seen)

    def since(self, mark):
        with self._cond:
            return list(self._seen[mark:])

    def wait_for_count(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._seen) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self._sock.close()


def listen_forever():
    """The far end's listener: one JSON line per datagram on standard output."""
    watch = DatagramWatch()
    print("ready", flush=True)
    printed = 0
    while True:
        watch.wait_for_count(printed + 1, timeout=1.0)
        for record in watch.since(printed):
            print(json.dumps(record), flush=True)
            printed += 1


class FarEnd:
    """A second network namespace holding the far end of a veth pair and a listener there."""

    def __init__(self):
        # unshare execs the shell in the new namespace, so the process id names that namespace.
        # The shell waits for a line: by then the far end of the veth pair has been moved in.
        setup = (f"read go && ip link set lo up && ip addr add {FAR_ADDRESS}/24 dev {FAR} && "
                 f"ip link set {FAR} up && exec {sys.executable} -u \"$0\" listen")
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", setup, os.path.abspath(__file__)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.out = harness.Output(self.proc.stdout)
        self.records = []

    def connect(self):
        run(f"ip link add {NEAR} type veth peer name {FAR}")
        run(f"ip link set {FAR} netns {self.proc.pid}")
        run(f"ip addr add {NEAR_ADDRESS}/24 dev {NEAR}")
        run(f"ip link set {NEAR} up")
        # Without a route the limited broadcast has nowhere to go (sendto fails unreachable).
        run(f"ip route add 255.255.255.255/32 dev {NEAR}")
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        self.out.wait_for("ready\n", timeout=20)

    def received(self):
        lines = self.out.text().splitlines()
        return [json.loads(line) for line in lines if line.startswith("{")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


def run(command):
    subprocess.run(command, shell=True, check=True, timeout=20)


def only_loopback():
    # Asks the kernel about the current namespace (sysfs may still show the host's).
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class DiscoveryBeacon(unittest.TestCase):
    def setUp(self):
        if not only_loopback():
            self.fail("not inside a private network namespace: run through CTest (in_netns.sh)")
        self.far = FarEnd()
        self.addCleanup(self.far.stop)
        self.far.connect()
        self.addCleanup(subprocess.run, ["ip", "link", "del", NEAR], stderr=subprocess.DEVNULL)
        self.watch = DatagramWatch()
        self.addCleanup(self.watch.close)

    def assert_announcing(self, records):
        """Checks that records hold pairs sent about a second apart, limited broadcast first,
        each datagram the exact 97 bytes."""
        for record in records:
            self.assertEqual(bytes.fromhex(record["data"]), DATAGRAM)
        # A pair's two sends follow each other at once; pairs are a second apart.
        pairs = []
        for record in sorted(records, key=lambda r: r["stamp"]):
            if pairs and record["stamp"] - pairs[-1][0]["stamp"] < 0.5:
                pairs[-1].append(record)
            else:
                pairs.append([record])
        destinations = [[r["to"] for r in pair] for pair in pairs]
        # The watch may have begun or ended between the two sends of a pair.
        if destinations and destinations[0] == ["127.255.255.255"]:
            destinations = destinations[1:]
            pairs = pairs[1:]
        if destinations and destinations[-1] == ["255.255.255.255"]:
            destinations = destinations[:-1]
            pairs = pairs[:-1]
        self.assertGreaterEqual(len(pairs), 2, destinations)
        self.assertEqual(destinations, [["255.255.255.255", "127.255.255.255"]] * len(pairs))
        starts = [pair[0]["stamp"] for pair in pairs]
        for earlier, later in zip(starts, starts[1:]):
            self.assertGreater(later - earlier, 0.9)  # one pair per second, never a burst

    def test_announces_while_no_client_is_connected(self):
        with harness.Bridge() as bridge:
            # The simulated gadget is paired already; the link comes up within a few seconds.
            self.assertTrue(self.watch.wait_for_count(1, timeout=60),
                            "no datagram within 60 s; bridge said:\n" + bridge.out.text())
            bridge.out.wait_for("[+] BLE Encrypted & Ready", timeout=10)
            mark = self.watch.count()
            time.sleep(4.5)
            self.assert_announcing(self.watch.since(mark))

            # A client connects: silence from the next cycle on.
            client = harness.connect(2000)
            try:
                at = bridge.out.wait_for("[+] TCP Client (Mount App) connected on port 2000!\n")
                time.sleep(1.5)  # a cycle that began before the client came may still send
                mark = self.watch.count()
                time.sleep(3.5)
                self.assertEqual(self.watch.since(mark), [])
            finally:
                client.close()

            # It leaves while the link is still up: announcing resumes within about a second.
            bridge.out.wait_for("[-] TCP Client disconnected.\n", start=at)
            mark = self.watch.count()
            self.assertTrue(self.watch.wait_for_count(mark + 1, timeout=5),
                            "the beacon did not resume after the client left")
            time.sleep(4.5)
            self.assert_announcing(self.watch.since(mark))

            # The limited broadcast left through the veth pair and reached the far namespace;
            # the loopback broadcast stayed here.
            far = self.far.received()
            self.assertGreaterEqual(len(far), 4)
            for record in far:
                self.assertEqual(bytes.fromhex(record["data"]), DATAGRAM)
                self.assertEqual(record["to"], "255.255.255.255")
                self.assertEqual(record["from"], NEAR_ADDRESS)


if __name__ == "__main__":
    if sys.argv[1:] == ["listen"]:
        listen_forever()
    else:
        unittest.main()
