"""The TCP side of the real program: one client at a time, the connect and disconnect lines,
and client bytes shown as traffic in verbose mode."""

import time
import unittest

import harness

PORT = 3100
CONNECTED = f"[+] TCP Client (Mount App) connected on port {PORT}!\n"
DISCONNECTED = "[-] TCP Client disconnected.\n"


class TcpClients(unittest.TestCase):
    def test_a_second_client_waits_until_the_first_has_left(self):
        with harness.Bridge(["Gadget1", str(PORT)], name="quorvane_relay") as bridge:
            first = harness.connect(PORT)
            start = bridge.out.wait_for(CONNECTED)
            second = harness.connect(PORT)  # completes in the listen backlog
            time.sleep(0.5)
            self.assertEqual(bridge.out.text().count(CONNECTED), 1)

            first.close()
            at = bridge.out.wait_for(DISCONNECTED, start=start)
            bridge.out.wait_for(CONNECTED, start=at)
            second.sendall(b"still here")
            second.close()
            bridge.out.wait_for(DISCONNECTED, start=at + len(DISCONNECTED))
            self.assertIsNone(bridge.proc.poll())  # the bridge goes on accepting
            harness.connect(PORT).close()

    def test_verbose_mode_shows_each_client_read_as_traffic(self):
        with harness.Bridge(["-v", "Gadget1", str(PORT + 1)], name="quorvane_relay") as bridge:
            client = harness.connect(PORT + 1)
            bridge.out.wait_for(f"connected on port {PORT + 1}!\n")
            client.sendall(b":\r~")
            bridge.out.wait_for("[TCP -> BLE] (3 bytes): 3A 0D 7E \n")
            client.close()
            bridge.out.wait_for(DISCONNECTED)


if __name__ == "__main__":
    unittest.main()
