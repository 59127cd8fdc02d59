"""The bridge and its descriptors: many inherited ones, close-on-exec on its own, and running
out of them while a client knocks."""

import ctypes
import glob
import os
import resource
import socket
import time
import unittest

import harness
from harness import echo, free_port

READY = "[+] BLE Encrypted & Ready (Max PDU: 247 bytes).\n"
O_CLOEXEC = 0o2000000


def open_descriptors(pid):
    return sorted(int(name) for name in os.listdir(f"/proc/{pid}/fd"))


def listening_socket_of(pid):
    """A copy of the process's listening TCP socket (pidfd_getfd: the process is our child)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for fd in open_descriptors(pid):
            if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                continue
            copy = libc.syscall(438, pidfd, fd, 0)  # SYS_pidfd_getfd
            if copy < 0:
                raise OSError(ctypes.get_errno(), "pidfd_getfd")
            sock = socket.socket(fileno=copy)
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                return sock
            sock.close()
    finally:
        os.close(pidfd)
    raise AssertionError("no listening socket")


def descriptor_flags(pid, fd):
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError(f"no flags for descriptor {fd}")


def wait_until_asleep(pid, timeout=10.0):
    """Waits until every thread of the process sleeps, twice in a row: the work that follows a
    line it printed (the link set-up's last steps after the ready line) is done."""
    def all_asleep():
        for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
            with open(stat) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "S":
                    return False
        return True

    def asleep_twice():
        if not all_asleep():
            return False
        time.sleep(0.05)
        return all_asleep()

    harness.wait_until(asleep_twice, timeout, "the bridge's threads all asleep", interval=0.01)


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

    def test_out_of_descriptors_it_says_so_once_and_serves_the_client_once_they_are_free(self):
        bridge, port = self.start()
        pid = bridge.proc.pid
        # Nothing but accept may meet the shortage: the sanitizers' own checks open a pipe, and
        # would report an error of their own were the link set-up still finishing.
        wait_until_asleep(pid)
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # accept takes its descriptor before it waits: the one waiting now is already taken, so
        # the limit bites from the accept after the first client.
        used = set(open_descriptors(pid))
        lowest_free = next(fd for fd in range(len(used) + 1) if fd not in used)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
        connected = f"connected on port {port}!\n"
        first = harness.connect(port)
        bridge.out.wait_for(connected)
        first.close()
        bridge.out.wait_for("[-] TCP Client disconnected.\n")

        shortage = "[!] Cannot accept a TCP client: Too many open files. Trying again.\n"
        bridge.err.wait_for(shortage)
        second = harness.connect(port)  # completes in the listen backlog
        self.addCleanup(second.close)
        time.sleep(0.5)  # accept is tried again meanwhile, without a further line
        self.assertEqual(bridge.err.text(), shortage)
        self.assertEqual(bridge.out.text().count(connected), 1)
        self.assertIsNone(bridge.proc.poll())

        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        at = bridge.out.wait_for("[-] TCP Client disconnected.\n")
        bridge.out.wait_for(connected, start=at)
        self.assertEqual(echo(second, b"served after all"), b"served after all")
        self.assertEqual(bridge.err.text(), shortage)

    def test_accept_failing_for_good_ends_the_bridge_with_a_line_and_status_1(self):
        bridge, port = self.start()
        try:
            listener = listening_socket_of(bridge.proc.pid)
        except OSError as error:  # a kernel or sandbox without pidfd_getfd
            self.skipTest(f"cannot reach the bridge's listener: {error}")
        self.addCleanup(listener.close)
        listener.shutdown(socket.SHUT_RDWR)  # the bridge's accept now fails with EINVAL

        self.assertEqual(bridge.wait(), 1)
        bridge.err.wait_closed()
        self.assertEqual(bridge.err.text(),
                         "[!] Cannot accept TCP clients: Invalid argument. Exiting.\n")


if __name__ == "__main__":
    unittest.main()
