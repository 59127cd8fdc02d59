"""Runs the process tests' programs from the Windows cross-build under Wine.

Import this before harness: it points the harness at the .exe files and at Wine with the build's
own prefix (QUORVANE_WINE_PREFIX, made by the windows.wine_prefix test). Wine creates a
program's sockets in its wineserver, so every test here starts with no server for the prefix
(it is ended if one is left) and ends the one it used: the server then always lives in the
test's own private network namespace.
"""

import os
import subprocess
import sys

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

os.environ["WINEPREFIX"] = os.environ["QUORVANE_WINE_PREFIX"]
os.environ["WINEDEBUG"] = "-all"
os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
os.environ["QUORVANE_RUNNER"] = WINE
os.environ["QUORVANE_EXE_SUFFIX"] = ".exe"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))


def end_wineserver():
    """Ends the prefix's wineserver and every program still running in it, and waits for it."""
    subprocess.run([WINESERVER, "-k"], stderr=subprocess.DEVNULL, timeout=30, check=False)
    subprocess.run([WINESERVER, "-w"], stderr=subprocess.DEVNULL, timeout=30, check=False)
