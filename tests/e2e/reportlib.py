"""What the tests of the run report, the quiet marks, the progress line, --check and keepalive
share: runs with settings of their own, the report read back by a strict JSON reader, standard
error on a pseudo-terminal, and a listener that tells whether anyone connected.
"""

import json
import os
import re
import socket
import subprocess
import threading
import tty

import pytest

from common import BIN, HANG_BOUND, run_binary
from fakeftp import HOST, FakeFTP


def settings(**values):
    """Return the test's environment without any VELKFTP_ setting of its own, plus `values`.

    A setting left in the shell that runs the tests must not change what a run does.
    """
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELKFTP_")}
    env.update(values)
    return env


def session(velk, script, args, env, timeout="5"):
    """Play `script` on a fresh server and run the client with `args` and environment `env`."""
    # the Run of the e2e conftest that made `velk`; the real-server tests' conftest, loaded
    # under the same module name, has a Run of its own
    Run = type(velk).session.__globals__["Run"]

    server = FakeFTP(script).start()
    try:
        out, code = run_binary(["127.0.0.1", str(server.cport), timeout] + list(args), velk.cwd,
                               env=env)
    finally:
        server.join()
    return Run(out, code, server)


# --- the report read back -------------------------------------------------------------------------

def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), "a key twice in one object: %r" % keys
    return dict(pairs)


def _no_constant(name):
    raise AssertionError("%s is not JSON" % name)


def parse_line(raw):
    """Return the object of one report line, read as strict JSON: no NaN, no key twice."""
    obj = json.loads(raw.decode("utf-8"), object_pairs_hook=_no_duplicates,
                     parse_constant=_no_constant)
    assert isinstance(obj, dict), raw
    return obj


T_FIELD = re.compile(rb'\{"event":"[a-z]+","t":\d+\.\d{3}[,}]')


def read_report(path):
    """Return the objects of the report at `path`, after checking the form of every line:
    UTF-8 without control characters, LF ended, one JSON object with "event" and "t" (three
    decimals) first, the times in order."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.endswith(b"\n"), "the report ends in a half line: %r" % raw[-200:]
    objects = []
    for line in raw[:-1].split(b"\n"):
        text = line.decode("utf-8")  # strict: a byte that is not UTF-8 fails here
        assert re.fullmatch(r"[^\x00-\x1f\x7f]+", text), "a control character: %r" % line[:200]
        assert T_FIELD.match(line), "no event and t first: %r" % line[:200]
        objects.append(parse_line(line))
    times = [o["t"] for o in objects]
    assert times == sorted(times), times
    return objects


def text_fields(name, raw):
    """Return the fields a report line gives the bytes `raw` of field `name`: the text as UTF-8
    reads it, each bad run as U+FFFD, and then all the bytes in hex in `name`_hex."""
    text = raw.decode("utf-8", "replace")
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return {name: text, name + "_hex": raw.hex()}
    return {name: text}


def without_times(objects):
    """Return the objects less the fields that vary from run to run: t, seconds, time."""
    return [{k: v for k, v in o.items() if k not in ("t", "seconds", "time")} for o in objects]


# --- standard error on a terminal -----------------------------------------------------------------

def raw_terminal(seen=None):
    """Open a pseudo-terminal in raw mode and start a thread that gathers what reaches it until
    every writer has closed it; `seen(got)`, if given, runs after each read. Returns (master,
    slave, got, reader): the caller closes both ends and joins the reader."""
    master, slave = os.openpty()
    tty.setraw(slave)
    got = bytearray()

    def drain():
        while True:
            try:
                b = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                return
            if not b:
                return
            got.extend(b)
            if seen is not None:
                seen(got)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    return master, slave, got, reader


def run_with_terminal(velk, server, args, env, timeout="5", until=None):
    """Run the client against `server` with standard error on a pseudo-terminal in raw mode
    (the bytes as the client wrote them) and standard output a pipe.

    `until(proc)`, if given, runs while the client does (to signal it). Returns (stdout,
    stderr, exit code); the exit code is negative for a signal.
    """
    master, slave, got, reader = raw_terminal()
    argv = [BIN, "127.0.0.1", str(server.cport), timeout] + list(args)
    try:
        proc = subprocess.Popen(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave, env=env)
    finally:
        os.close(slave)
    try:
        if until is not None:
            until(proc)
        out, _ = proc.communicate(timeout=HANG_BOUND)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("client hung for %ds" % HANG_BOUND)
    finally:
        server.join()
    reader.join(HANG_BOUND)
    os.close(master)
    return out, bytes(got), proc.returncode


# --- a port nobody may connect to -----------------------------------------------------------------

class Listener:
    """A listening socket on 127.0.0.1: a run that should send nothing is given its port, and
    afterwards `connected()` tells whether a connection arrived."""

    def __init__(self):
        self.sock = socket.create_server((HOST, 0))
        self.port = self.sock.getsockname()[1]

    def connected(self):
        # a completed connection waits in the backlog even when nobody accepted it
        self.sock.setblocking(False)
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True

    def close(self):
        self.sock.close()
