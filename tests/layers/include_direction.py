"""Checks that every #include "..." under src/ goes the way the layers allow.

Each folder under src/ is one library. A file may include headers of its own folder and of the
folders its layer may see: the ones listed for it below and, through them, theirs. A folder that
is not in the table fails too, so a new folder gets its line here (and its quorvane_layer in
CMakeLists.txt, with the same dependencies).

Usage: include_direction.py <src directory>. Exit code 0 when every include is allowed; else
one line per wrong-way include, "file:line: ...", and exit code 1.
"""

import pathlib
import re
import sys

# Folder -> the folders it may include directly (besides itself).
MAY_SEE = {
    "core": [],
    "console": ["core"],
    "beacon": ["core"],
    "tools": ["console"],
    "system": ["core"],
    # The platform seam: what the link code sees of Bluetooth and all a backend sees of the bridge.
    "ble": ["core"],
    "link": ["ble", "console"],
    # Backends see the seam, never the link code; a factory sees its own backend.
    "ble/sim": ["ble"],
    "ble/sim/factory": ["ble/sim"],
    "ble/bluez": ["ble"],
    "ble/bluez/factory": ["ble/bluez"],
    "ble/none": ["ble"],
    "ble/none/factory": ["ble/none"],
    "ble/winrt/ids": [],
    "ble/winrt/abi": ["ble/winrt/ids"],
    "ble/winrt/runtime": ["ble", "ble/winrt/abi"],
    "ble/winrt": ["ble/winrt/runtime"],
    "ble/winrt/factory": ["ble/winrt"],
    # What composes the programs, and the programs' entries.
    "app": ["link", "beacon", "tools", "system"],
    "app/sim": ["app", "ble/sim"],
    "programs": ["app/sim", "ble/sim/factory", "ble/bluez/factory", "ble/winrt/factory",
                 "ble/none/factory"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def visible(folder):
    """The folders that a file in folder may include: itself and everything reachable."""
    seen = {folder}
    todo = [folder]
    while todo:
        for below in MAY_SEE[todo.pop()]:
            if below not in seen:
                seen.add(below)
                todo.append(below)
    return seen


def check(src):
    """Yields one message per wrong-way include or unknown folder under src."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        relative = path.relative_to(src)
        folder = relative.parent.as_posix()
        if folder not in MAY_SEE:
            yield f"{relative}: the folder {folder} has no line in the table of {__file__}"
            continue
        allowed = visible(folder)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = pathlib.PurePosixPath(match.group(1))
            target = included.parent.as_posix()
            if target == ".":
                yield (f"{relative}:{number}: includes \"{included}\" without its folder; "
                       "write the path from src/")
            elif target not in MAY_SEE:
                yield f"{relative}:{number}: includes \"{included}\" from no known folder"
            elif target not in allowed:
                yield (f"{relative}:{number}: {folder} may not include \"{included}\" "
                       f"({folder} sees {', '.join(sorted(allowed))})")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    if not src.is_dir():
        print(f"{src}: no such directory", file=sys.stderr)
        return 2
    faults = list(check(src))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layering", file=sys.stderr)
        return 1
    print("every include under src/ goes the way the layers allow")
    return 0


if __name__ == "__main__":
    sys.exit(main())
