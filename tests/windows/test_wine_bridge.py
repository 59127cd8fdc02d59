"""The Windows bridge on the simulated gadget (quorvane_relay_sim.exe) and the Windows
quorvane_relay.exe (whose Bluetooth classes Wine lacks) under Wine, driven from Linux: start-up,
a 1 MiB echo, the beacon on the loopback broadcast, --gen-res and a port in use. Inside the private network
namespace CTest sets up, like every process test."""

import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import wine_env  # noqa: F401  (first: points the harness at Wine)
import harness

DATAGRAM = (b'{"mac":"4C:55:CC:11:22:33",\n'
            b'"version":"Quorvane-AMW007-9.0.0.0, 2021-05-13T12:00:00Z, ESP32-0.1"}')

# Wine starts slowly, the more so on a busy machine.
START = 60.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WineTest(unittest.TestCase):
    def setUp(self):
        wine_env.end_wineserver()

    def tearDown(self):
        wine_env.end_wineserver()


class SimBridge(WineTest):
    def test_starts_relays_a_mebibyte_and_announces_itself(self):
        port = free_port()
        beacon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        beacon.bind(("127.255.255.255", 55555))
        beacon.settimeout(1.0)
        with beacon, harness.Bridge(["Quorvane", str(port)]) as bridge:
            bridge.out.wait_for("(Sleep/Radio throttling blocked)\n", timeout=START)
            lines = bridge.out.text().splitlines()
            self.assertRegex(lines[0], r"^Quorvane BLE-to-TCP Bridge v1\.6 \(Built: "
                                       r"[A-Z][a-z]{2} [ 1-3]\d \d{4} \d\d:\d\d:\d\d\)$")
            self.assertEqual(lines[1:3], [
                "[*] Verbose hex dump mode is OFF (Press 'v' at any time to toggle).",
                f"[*] TCP Server listening on 0.0.0.0:{port} (Sleep/Radio throttling blocked)"])
            bridge.out.wait_for("[+] BLE Encrypted & Ready", timeout=30)

            # Link ready, no client: the 97 bytes on the loopback broadcast, about once a second.
            arrivals = []
            deadline = time.monotonic() + 10
            while len(arrivals) < 2 and time.monotonic() < deadline:
                try:
                    data, _ = beacon.recvfrom(2048)
                except socket.timeout:
                    continue
                self.assertEqual(data, DATAGRAM)
                arrivals.append(time.monotonic())
            self.assertEqual(len(arrivals), 2, "no beacon on 127.255.255.255:55555")
            self.assertLess(arrivals[1] - arrivals[0], 2.5)

            payload = bytes((i * 7 + i // 251) % 256 for i in range(1 << 20))
            with harness.connect(port, timeout=20) as client:
                bridge.out.wait_for("[+] TCP Client (Mount App) connected on port", timeout=20)
                sender = threading.Thread(target=client.sendall, args=(payload,), daemon=True)
                sender.start()
                echoed = harness.recv_exactly(client, len(payload), timeout=120)
                sender.join(timeout=10)
            self.assertTrue(echoed == payload, "the echo differs from what was sent")
            bridge.out.wait_for("[-] TCP Client disconnected.\n", timeout=20)
            self.assertEqual(bridge.err.text(), "")

    def test_takes_a_gadget_name_beyond_ascii_as_typed(self):
        # The narrow argv of a Windows program is in the ANSI code page: "Café" would arrive as
        # 43 61 66 E9 and "Ω" as "?", and the filter would never match the advertised name.
        port = free_port()
        with harness.Bridge(["Café", str(port), "--sim-gadget=Café-Ω"],
                            env={"LANG": "C.UTF-8"}) as bridge:
            bridge.out.wait_for('[*] Scanning BLE for "Café"', timeout=START)
            bridge.out.wait_for("[*] Connecting to already-paired device: Café-Ω [0x", timeout=30)
            bridge.out.wait_for("[+] BLE Encrypted & Ready", timeout=30)

    def test_port_in_use_fails_with_its_line(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            with harness.Bridge(["Quorvane", str(port)]) as bridge:
                self.assertEqual(bridge.wait(timeout=START), 1)
                bridge.err.wait_closed(timeout=10)
                self.assertEqual(bridge.err.text(), f"[!] Failed to bind TCP port {port}\n")
                self.assertNotIn("listening", bridge.out.text())


class RelayWithoutBluetooth(WineTest):
    """quorvane_relay.exe with its WinRT backend, where Wine has no Bluetooth classes."""

    def test_says_it_has_no_bluetooth_at_every_attempt(self):
        port = free_port()
        with harness.Bridge(["Quorvane", str(port)], name="quorvane_relay") as bridge:
            bridge.out.wait_for("(Sleep/Radio throttling blocked)\n", timeout=START)
            line = ("[!] BLE Error: The Windows Bluetooth LE platform is missing (this system has no "
                    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher).\n")
            first = bridge.err.wait_for(line, timeout=30)
            seen = time.monotonic()
            bridge.err.wait_for(line, timeout=10, start=first + len(line))
            self.assertGreater(time.monotonic() - seen, 1.0)  # the supervisor's 2 s pause
            # The TCP side works without Bluetooth.
            with harness.connect(port, timeout=20):
                bridge.out.wait_for("[+] TCP Client (Mount App) connected on port", timeout=20)


# The resource script as the generator writes it on Windows: text mode, CR LF line ends.
VERSION_RC = "\r\n".join([
    '#include <winver.h>',
    'IDI_ICON1 ICON "quorvane_relay.ico"',
    'VS_VERSION_INFO VERSIONINFO',
    'FILEVERSION 1,6,0,0',
    'PRODUCTVERSION 1,6,0,0',
    'FILEFLAGSMASK 0x3fL',
    'FILEFLAGS 0x0L',
    'FILEOS VOS_NT_WINDOWS32',
    'FILETYPE VFT_APP',
    'FILESUBTYPE 0x0L',
    'BEGIN',
    '    BLOCK "StringFileInfo"',
    '    BEGIN',
    '        BLOCK "040904b0"',
    '        BEGIN',
    '            VALUE "CompanyName", "Quorvane Zurivorur\\0"',
    '            VALUE "FileDescription", "Quorvane BLE-to-TCP Bridge for Telescope Mounts\\0"',
    '            VALUE "FileVersion", "1.6\\0"',
    '            VALUE "InternalName", "quorvane_relay.exe\\0"',
    '            VALUE "OriginalFilename", "quorvane_relay.exe\\0"',
    '            VALUE "ProductName", "Quorvane BLE-to-TCP Bridge\\0"',
    '            VALUE "ProductVersion", "1.6\\0"',
    '        END',
    '    END',
    '    BLOCK "VarFileInfo"',
    '    BEGIN',
    '        VALUE "Translation", 0x409, 1200',
    '    END',
    'END',
]).encode() + b"\r\n"


def icon_file():
    """The 32x32 icon, computed here independently of the program."""
    def pixel(x, y):
        d = ((x - 15.5) ** 2 + (y - 15.5) ** 2) ** 0.5
        if d > 15.0:
            return bytes(4)
        colour = bytes([0x30, 0x16, 0x0C, 0xFF])
        if d >= 13.3:
            colour = bytes([0xFF, 0x87, 0x2D, 0xFF])
        rune = ((x == 15 and 6 <= y <= 25) or (abs(x - y) <= 1 and 9 <= y <= 21)
                or (abs(x + y - 30) <= 1 and 9 <= y <= 21)
                or (15 <= x <= 21 and (abs(x - y - 9) <= 1 or abs(x + y - 40) <= 1)))
        return bytes([0xFF, 0xD7, 0x5A, 0xFF]) if rune else colour

    import struct
    header = struct.pack("<HHHBBBBHHII", 0, 1, 1, 32, 32, 0, 0, 1, 32, 4264, 22)
    header += struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 32, 0, 4096, 0, 0, 0, 0)
    pixels = b"".join(pixel(x, y) for y in range(31, -1, -1) for x in range(32))
    return header + pixels + bytes(128)


class GenRes(WineTest):
    def test_writes_both_files_byte_exact(self):
        with tempfile.TemporaryDirectory() as directory:
            result = subprocess.run(harness.command("quorvane_relay_sim", "--gen-res"),
                                    cwd=directory, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=START)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout,
                             b"    -> APP_VERSION: 1.6 (Resource VERSIONINFO: 1.6.0.0)\n")
            with open(os.path.join(directory, "version.rc"), "rb") as script:
                self.assertEqual(script.read(), VERSION_RC)
            with open(os.path.join(directory, "quorvane_relay.ico"), "rb") as icon:
                data = icon.read()
            self.assertEqual(len(data), 4286)
            self.assertTrue(data == icon_file(), "the icon differs")


if __name__ == "__main__":
    unittest.main()
