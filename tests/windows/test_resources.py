"""The version block and the icon linked into the Windows programs, read back from the .exe
files: a small reader of the PE resource section (the resource tree, VS_VERSIONINFO, the icon
and its group entry)."""

import os
import struct
import unittest

BUILD_DIR = os.environ.get(
    "QUORVANE_BUILD_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build-windows"))

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16


def resources(path):
    """{type id: [bytes of each resource of that type]} of a PE32+ file."""
    with open(path, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not PE32+"
    rsrc_rva, _ = struct.unpack_from("<II", image, optional + 112 + 2 * 8)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", image, table + i * 40 + 8)
        spans.append((rva, max(size, raw_size), raw))

    def at(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise AssertionError(f"RVA {rva:#x} in no section")

    base = at(rsrc_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", image, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + offset + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, names in entries(0):
        assert names & 0x80000000
        for _, languages in entries(names & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from("<II", image, base + leaf)
                found.setdefault(type_id, []).append(image[at(data_rva):at(data_rva) + size])
    return found


def version_block(data, offset=0):
    """One VS_VERSIONINFO node: (key, value, children); string values decoded."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end_of_key = offset + 6
    while data[end_of_key:end_of_key + 2] != b"\0\0":
        end_of_key += 2
    key = data[offset + 6:end_of_key].decode("utf-16-le")
    position = (end_of_key + 2 + 3) & ~3
    if kind == 1:
        value = data[position:position + 2 * value_length].decode("utf-16-le").rstrip("\0")
        position += 2 * value_length
    else:
        value = data[position:position + value_length]
        position += value_length
    children = []
    while True:
        position = (position + 3) & ~3
        if position >= offset + length:
            break
        child = version_block(data, position)
        children.append(child)
        position += struct.unpack_from("<H", data, position)[0]
    return key, value, children


class LinkedResources(unittest.TestCase):
    def check(self, name):
        found = resources(os.path.join(BUILD_DIR, name + ".exe"))

        (version,) = found[RT_VERSION]
        key, fixed, children = version_block(version)
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from(
            "<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
                         (1, 6, 0, 0))
        self.assertEqual((product_ms, product_ls), (file_ms, file_ls))
        blocks = {child[0]: child for child in children}
        (language,) = blocks["StringFileInfo"][2]
        self.assertEqual(language[0], "040904b0")
        strings = {child[0]: child[1] for child in language[2]}
        self.assertEqual(strings["FileVersion"], "1.6")
        self.assertEqual(strings["ProductVersion"], "1.6")
        self.assertEqual(strings["ProductName"], "Quorvane BLE-to-TCP Bridge")
        self.assertEqual(strings["FileDescription"],
                         "Quorvane BLE-to-TCP Bridge for Telescope Mounts")
        self.assertEqual(strings["OriginalFilename"], "quorvane_relay.exe")

        (icon,) = found[RT_ICON]
        self.assertEqual(len(icon), 4264)  # header, 32x32 pixels of 4 bytes, mask
        self.assertEqual(struct.unpack_from("<IiiHH", icon), (40, 32, 64, 1, 32))
        (group,) = found[RT_GROUP_ICON]
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, 1))
        width, height, colours, _, planes, bits, size, _ = struct.unpack_from(
            "<BBBBHHIH", group, 6)
        self.assertEqual((width, height, colours, planes, bits, size), (32, 32, 0, 1, 32, 4264))

    def test_relay(self):
        self.check("quorvane_relay")

    def test_relay_sim(self):
        self.check("quorvane_relay_sim")


if __name__ == "__main__":
    unittest.main()
