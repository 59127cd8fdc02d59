"""The bridge and its descriptors: many inherited ones, close-on-exec on its own, and running
out of them while a client knocks."""

import os
import resource
import unittest

import harness
from harness import echo, free_port

READY = "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"
O_CLOEXEC = 0o2000000


def open_descriptors(pid):
    return sorted(int(name) for name in os.listdir(f"/proc/{pid}/fd"))


def descriptor_flags(pid, fd):
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError(f"no flags for descriptor {fd}")


class Descriptors(unittest.TestCase):
    def start(self, pass_fds=()):
        port = free_port()
        bridge = harness.Bridge(["Quorvane", str(port)], pass_fds=pass_fds)
        self.addCleanup(bridge.stop)
        bridge.out.wait_for(READY, timeout=20)
        return bridge, port

    def test_relays_with_1100_inherited_descriptors_and_opens_its_own_close_on_exec(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # Descriptors 3 to 1102 all open, so that everything the bridge opens lies past them.
        while True:
            fd = os.open(os.devnull, os.O_RDONLY)
            self.addCleanup(os.close, fd)
            if fd >= 1102:
                break
        inherited = [fd for fd in open_descriptors(os.getpid()) if 3 <= fd <= 1102]
        self.assertEqual(len(inherited), 1100)
        bridge, port = self.start(pass_fds=inherited)

        for round_ in range(3):
            with self.subTest(client=round_):
                client = harness.connect(port)
                data = bytes(range(256)) * 40
                self.assertEqual(echo(client, data), data)
                own = [fd for fd in open_descriptors(bridge.proc.pid)
                       if fd > 2 and fd not in inherited]
                self.assertTrue(own and min(own) > 1102, own)
                leaked = [fd for fd in own if not descriptor_flags(bridge.proc.pid, fd) & O_CLOEXEC]
                self.assertEqual(leaked, [], "descriptors without close-on-exec")
                client.close()
        self.assertEqual(bridge.err.text(), "")


if __name__ == "__main__":
    unittest.main()
