"""The one-shot "--gen-res" mode of the real program: the version line, the exit code and the
two files written into the working directory, and nothing of the bridge started."""

import os
import subprocess
import tempfile
import unittest

import harness

VERSION_LINE = b"    -> APP_VERSION: 1.6 (Resource VERSIONINFO: 1.6.0.0)\n"


def gen_res(directory):
    return subprocess.run([harness.program("quorvane_relay"), "--gen-res"], cwd=directory,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class GenRes(unittest.TestCase):
    def test_writes_the_script_and_the_icon(self):
        with tempfile.TemporaryDirectory() as directory:
            result = gen_res(directory)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, VERSION_LINE)  # no banner: the bridge never starts
            self.assertEqual(result.stderr, b"")
            self.assertEqual(sorted(os.listdir(directory)), ["quorvane_relay.ico", "version.rc"])
            with open(os.path.join(directory, "version.rc"), "rb") as script:
                lines = script.read().split(b"\n")
            self.assertEqual(len(lines), 30)  # 29 lines, each ending in a line feed
            self.assertEqual(lines[0], b"#include <winver.h>")
            self.assertEqual(lines[3:5], [b"FILEVERSION 1,6,0,0", b"PRODUCTVERSION 1,6,0,0"])
            self.assertEqual(lines[16], b'            VALUE "FileDescription", '
                                        b'"Quorvane BLE-to-TCP Bridge for Telescope Mounts\\0"')
            with open(os.path.join(directory, "quorvane_relay.ico"), "rb") as icon:
                data = icon.read()
            self.assertEqual(len(data), 4286)
            self.assertEqual(data[:4], b"\x00\x00\x01\x00")

    def test_exits_with_one_when_the_script_cannot_be_written(self):
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "version.rc"))
            result = gen_res(directory)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, VERSION_LINE)
            self.assertEqual(result.stderr, b"")
            self.assertFalse(os.path.exists(os.path.join(directory, "quorvane_relay.ico")))


if __name__ == "__main__":
    unittest.main()
