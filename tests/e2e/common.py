"""What the end-to-end test files share: the binary and one run of it, reproducible payloads,
a FIFO fed by the server script, the script steps and console pieces that recur, and a network
with only the loopback device for runs whose server names other hosts.

The real-server tests import it as well, for the binary and the run.
"""

import ctypes
import errno
import fcntl
import os
import random
import re
import socket
import struct
import subprocess
import threading
from pathlib import Path

import pytest

from fakeftp import READY, call, head, pasv_ok, reply, send, sending

# VELKFTP_BIN names the binary; without it, the one built in this tree's build directory.
BIN = os.path.abspath(os.environ.get("VELKFTP_BIN") or
                      Path(__file__).resolve().parents[2] / "build" / "velkftp")
HANG_BOUND = 30  # seconds; only a hung client gets near it


def run_binary(args, cwd, pass_fds=(), bound=HANG_BOUND, env=None):
    """Run the client; return (stdout, exit code). Fails the test on a hang, a signal or stderr.

    `env` is the whole environment of the run; None inherits the test's own.
    """
    argv = [BIN] + [a if isinstance(a, bytes) else str(a) for a in args]
    try:
        p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=bound, pass_fds=pass_fds, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("client hung for %ds; stdout so far: %r" % (bound, e.stdout))
    assert p.returncode >= 0, "client killed by signal %d; stdout: %r" % (-p.returncode, p.stdout)
    assert p.stderr == b"", "client wrote to stderr: %r" % p.stderr
    return p.stdout, p.returncode


def data(n, seed=1):
    """Return n reproducible random bytes, every byte value likely to appear."""
    return random.Random(seed).randbytes(n)


def marks(n):
    """Return the chunk marks of a transfer of n bytes."""
    return b"".join(b"#%d" % min(1000, n - i) for i in range(0, n, 1000))


# --- script steps and console pieces ------------------------------------------------------------

HI = send(b"220 hi\r\n")
PASV_OK = sending(b"PASV") + pasv_ok()
PROMPT = b"Reading control line...>"
TOO_SHORT = b"< line too short\r\n"


def greeted(timeout=b"5"):
    """Return the console of a run with `timeout` up to the greeting "220 hi" judged ready."""
    return head(timeout) + reply(b"220 hi") + READY


def upload_start(name, command=None, timeout=b"1"):
    """Return the console of PASV and an upload of local file `name` up to its first mark.

    `command` is the transfer command as sent, "STOR name" if not given.
    """
    return (greeted(timeout) + PASV_OK + b"Next transfer will send filename:" + name +
            b".\r\n" + sending(command or b"STOR " + name) + reply(b"150 go") +
            b"Reading from " + name + b"...")


def from_file(name, *passes):
    """Return the console of running command file `name`: its header line, then `passes`."""
    return b"Reading commands from file " + name + b"...\r\n" + b"".join(passes)


def printable_only(out):
    """Return True when every byte of `out` is printable ASCII, CR or LF."""
    return re.fullmatch(rb"[\x20-\x7e\r\n]*", out) is not None


# --- a FIFO the client reads from ---------------------------------------------------------------

class Fifo:
    """A FIFO the client reads (an upload or a command file), written in parts by the script.

    Until the script opens it to write, the client waits in its own open: a test can hold it there.
    """

    def __init__(self, path):
        self.path = path
        self.fd = None
        self.feeder = None
        os.mkfifo(path)

    def _open(self, server):
        while self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                # ENXIO: the client has not opened it yet
                if e.errno != errno.ENXIO:
                    raise
                server._left()
                os.sched_yield()
        os.set_blocking(self.fd, True)

    def write(self, payload, last=False):
        """Return a script step writing `payload` (opening the FIFO first); `last` closes it."""

        def step(server):
            self._open(server)
            if self.feeder is not None:
                self.feeder.join()
            os.write(self.fd, payload)
            if last:
                os.close(self.fd)

        return call(step)

    def feed(self, payload):
        """Return a script step that starts writing `payload` while the script goes on."""

        def step(server):
            self._open(server)
            self.feeder = threading.Thread(target=os.write, args=(self.fd, payload), daemon=True)
            self.feeder.start()

        return call(step)


# --- a network with only the loopback device -----------------------------------------------------

CLONE_NEWNET = 0x40000000
SIOCSIFFLAGS = 0x8914
IFF_UP, IFF_LOOPBACK, IFF_RUNNING = 0x1, 0x8, 0x40


def loopback_only(fn):
    """Return fn() run in a thread of its own inside a new network namespace with only lo.

    The fake server and the client, started from that thread, share the namespace; should the
    client ever try the address named in a reply, the attempt cannot leave the machine.
    Skips when the namespace cannot be made (no privilege).
    """
    outcome = {}

    def body():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNET) != 0:
            outcome["skip"] = "no network namespace: errno %d" % ctypes.get_errno()
            return
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                ifr = struct.pack("16sH", b"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING)
                fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, ifr + bytes(40 - len(ifr)))
            with open("/proc/thread-self/net/route") as f:
                # only the header line: no route off the machine
                assert len(f.read().splitlines()) == 1
            outcome["value"] = fn()
        except BaseException as e:  # pytest's failures too, raised again in the test
            outcome["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "skip" in outcome:
        pytest.skip(outcome["skip"])
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
