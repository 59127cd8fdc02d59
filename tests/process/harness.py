"""Starts the bridge programs and talks to them, for the process tests.

Every process test runs inside a private network namespace (in_netns.sh, set up by CTest), so
the programs' TCP ports and broadcasts stay on this machine. Every wait here is bounded.
"""

import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

# A failed comparison shows both texts whole: a sanitizer report on standard error is otherwise
# cut to its first line.
unittest.TestCase.maxDiff = None

BUILD_DIR = os.environ.get(
    "QUORVANE_BUILD_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build"))


# The Windows cross-build's tests run the same programs under Wine: a command put before every
# program, and the programs' file name suffix.
RUNNER = shlex.split(os.environ.get("QUORVANE_RUNNER", ""))
EXE_SUFFIX = os.environ.get("QUORVANE_EXE_SUFFIX", "")

# Every wait here is stretched by this factor where the programs run slower than natively (the
# arm64 cross-build under qemu-user runs 10 to 30 times slower).
TIME_SCALE = float(os.environ.get("QUORVANE_TIME_SCALE", "1"))


def program(name):
    """Path of a built program, e.g. program('quorvane_relay_sim')."""
    return os.path.join(BUILD_DIR, name + EXE_SUFFIX)


def command(name, *args):
    """The command line that starts a built program with args (under RUNNER, if any)."""
    return [*RUNNER, program(name), *args]


class Output:
    """Collects one stream of a process in the background."""

    def __init__(self, stream):
        self._data = b""
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except (OSError, ValueError):
                chunk = b""  # the test closed the stream (Bridge.stop): nothing more to collect
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._data.decode("utf-8", "replace")

    def data(self):
        with self._cond:
            return self._data

    def wait_for(self, needle, timeout=10.0, start=0):
        """Waits until needle (str) appears after byte offset start; returns its offset."""
        raw = needle.encode() if isinstance(needle, str) else needle
        timeout *= TIME_SCALE
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                at = self._data.find(raw, start)
                if at >= 0:
                    return at
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise AssertionError(
                        f"{needle!r} did not appear within {timeout}s; got:\n"
                        + self._data.decode("utf-8", "replace"))
                self._cond.wait(left)

    def wait_closed(self, timeout=10.0):
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._cond:
            while not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("stream did not close in time")
                self._cond.wait(left)


class Bridge:
    """One running bridge process with its standard streams captured (stdin is a pipe)."""

    def __init__(self, args=(), name="quorvane_relay_sim", env=None, cwd=None, pass_fds=(),
                 preexec_fn=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            command(name, *args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=full_env, cwd=cwd, pass_fds=pass_fds,
            preexec_fn=preexec_fn)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout * TIME_SCALE)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5 * TIME_SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5 * TIME_SCALE)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def connect(port=2000, timeout=10.0):
    """Connects a TCP client to the bridge on loopback, retrying until it listens."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            sock.settimeout(timeout)
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def recv_exactly(sock, count, timeout=10.0):
    """Reads exactly count bytes or fails after timeout."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"got {len(data)} of {count} bytes in {timeout}s")
        sock.settimeout(left)
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise AssertionError(f"connection closed after {len(data)} of {count} bytes")
        data += chunk
    return data


def free_port():
    """A TCP port that is free on this machine now."""
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it gives a true value, which it returns; fails after timeout."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout}s")
        time.sleep(interval)


def echo(sock, data, timeout=60.0):
    """Sends data while reading the echo in parallel (the bridge's send buffer must not fill up
    with unread echo); returns what came back."""
    received = bytearray()
    failure = []

    def reader():
        try:
            received.extend(recv_exactly(sock, len(data), timeout=timeout))
        except Exception as error:  # reported by the test thread
            failure.append(error)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    sock.sendall(data)
    thread.join(timeout * TIME_SCALE + 5)
    if failure:
        raise failure[0]
    return bytes(received)


# Runs in a Pane: notes the terminal settings, runs the program (its pid in a file), notes how it
# ended and the settings again. The shell survives Ctrl+C (a trap, not an ignored signal, so the
# program still gets the default action) and then stays for the test to look.
PANE_SCRIPT = r"""
dir=$1
shift
trap : INT
stty -g > "$dir/before"
sh -c 'echo $$ > "$0/pid"; exec "$@"' "$dir" "$@"
echo $? > "$dir/status"
stty -g > "$dir/after"
exec sleep 600
"""


class Pane:
    """A program in a real terminal: one tmux pane on a private tmux server. The files "before",
    "pid", "status" and "after" (see PANE_SCRIPT) appear in the pane's directory as it runs."""

    @staticmethod
    def available():
        return shutil.which("tmux") is not None

    def __init__(self, argv):
        self.dir = tempfile.mkdtemp(prefix="quorvane-pane-")
        self.socket = f"quorvane-pane-{os.getpid()}-{os.path.basename(self.dir)}"
        script = os.path.join(self.dir, "pane.sh")
        with open(script, "w") as f:
            f.write(PANE_SCRIPT)
        self.tmux("new-session", "-d", "-s", "bridge", "-x", "200", "-y", "50",
                  shlex.join(["sh", script, self.dir, *argv]))

    def tmux(self, *args):
        env = dict(os.environ, TERM="xterm")
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              check=True, capture_output=True, text=True, env=env,
                              timeout=10).stdout

    def text(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "bridge")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "bridge", *keys)

    def wait_for(self, needle, timeout=20):
        """Waits until needle shows in the pane; fails with the pane's text after timeout."""
        timeout *= TIME_SCALE
        deadline = time.monotonic() + timeout
        while needle not in self.text():
            if time.monotonic() > deadline:
                raise AssertionError(f"{needle!r} not in the pane within {timeout}s:\n"
                                     + self.text())
            time.sleep(0.05)

    def file(self, name):
        """A whole line the pane script wrote, or None while it is not there yet."""
        try:
            with open(os.path.join(self.dir, name)) as f:
                text = f.read()
            return text if text.endswith("\n") else None
        except FileNotFoundError:
            return None

    def settings_now(self):
        tty = self.tmux("display", "-p", "-t", "bridge", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-F", tty, "-g"], check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def close(self):
        try:
            self.tmux("kill-server")
        except subprocess.SubprocessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)
