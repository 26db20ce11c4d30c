"""TCP keepalive on the control connection, read back from the kernel while the run is live.

The server's script looks at the client's sockets before it answers: a duplicate of
each (pidfd_getfd) gives the options as the kernel holds them, and /proc/net/tcp shows whether
the kernel's keepalive timer runs on the connection.
"""

import ctypes
import errno
import os
import socket
import subprocess
import threading

import pytest

from common import BIN, HANG_BOUND, HI, PASV_OK, check_diagnostics, greeted
from fakeftp import (DOWNLOAD_DONE, FakeFTP, accept, call, dclose, dsend, line, pasv, reply, send,
                     sending, subst, tail)
from reportlib import settings

SYS_PIDFD_GETFD = 438


def socket_of(pid, peer_port):
    """Return a duplicate of the socket of process `pid` connected to 127.0.0.1:`peer_port`.

    Skips the test when the system gives no process's descriptors to another.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                    continue
            except FileNotFoundError:
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                e = ctypes.get_errno()
                if e in (errno.ENOSYS, errno.EPERM):
                    pytest.skip("pidfd_getfd: %s" % os.strerror(e))
                continue
            s = socket.socket(fileno=fd)
            try:
                if s.getpeername()[1] == peer_port:
                    return s
            except OSError:
                pass
            s.close()
    finally:
        os.close(pidfd)
    raise AssertionError("no socket of the client is connected to port %d" % peer_port)


def options(s):
    """Return (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT) of socket `s`."""
    return (s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT))


def _proc_address(address):
    # /proc/net/tcp's form of an IPv4 address and port
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(address[0]), "little"), address[1])


def kernel_timer(s):
    """Return (timer kind, ticks left) of the established connection of socket `s` from
    /proc/net/tcp: kind 2 is the keepalive timer, 0 none; ticks are USER_HZ (1/100 s)."""
    # an earlier run's connection on the same ports may linger in TIME_WAIT
    want = [_proc_address(s.getsockname()), _proc_address(s.getpeername()), "01"]
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[1:4] == want:
                kind, left = fields[5].split(":")
                return int(kind, 16), int(left, 16)
    raise AssertionError("connection %s not in /proc/net/tcp" % want)


class Look:
    """A script step that reads the client's sockets while the client waits for a reply."""

    def __init__(self):
        self.found = {}  # name: (options, kernel timer)
        self.pid = None
        self.started = threading.Event()

    def step(self, peers):
        """Return the step; `peers(server)` gives {name: the port the socket is connected to}."""
        def look(server):
            if not self.started.wait(HANG_BOUND):
                raise AssertionError("the client's process id never came")
            for name, port in peers(server).items():
                s = socket_of(self.pid, port)
                try:
                    self.found[name] = (options(s), kernel_timer(s))
                finally:
                    s.close()
        return call(look)


def live_run(velk, script, args, env, look):
    """Run the client against `script`, `look` knowing its process id; return (stdout,
    stderr, exit code, server). The time-out is long: the look must not end the run."""
    server = FakeFTP(script).start()
    argv = [BIN, "127.0.0.1", str(server.cport), "20"] + args
    proc = subprocess.Popen(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    look.pid = proc.pid
    look.started.set()
    try:
        out, err = proc.communicate(timeout=HANG_BOUND)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("client hung for %ds" % HANG_BOUND)
    finally:
        server.join()
    check_diagnostics(err)
    assert server.error is None, server.error
    return out, err, proc.returncode, server


# VELKFTP_KEEPALIVE (None: unset), the options expected (None: keepalive off), the warning
SETTINGS = [
    pytest.param(None, (1, 60, 15, 4), b"", id="unset: 60 s"),
    pytest.param("", (1, 60, 15, 4), b"", id="empty: 60 s"),
    pytest.param("5", (1, 5, 15, 4), b"", id="5 s"),
    pytest.param("3600", (1, 3600, 15, 4), b"", id="3600 s"),
    pytest.param("0", None, b"", id="0: off"),
    pytest.param("abc", (1, 60, 15, 4),
                 b"velkftp: warning: VELKFTP_KEEPALIVE [abc] is not a number of seconds from 0 to "
                 b"32767; using 60\n", id="abc: 60 s"),
    pytest.param("-5", (1, 60, 15, 4),
                 b"velkftp: warning: VELKFTP_KEEPALIVE [-5] is not a number of seconds from 0 to "
                 b"32767; using 60\n", id="-5: 60 s"),
    pytest.param("40000", (1, 60, 15, 4),
                 b"velkftp: warning: VELKFTP_KEEPALIVE [40000] is not a number of seconds from 0 "
                 b"to 32767; using 60\n", id="40000: 60 s"),
    pytest.param("5s", (1, 60, 15, 4),
                 b"velkftp: warning: VELKFTP_KEEPALIVE [5s] is not a number of seconds from 0 to "
                 b"32767; using 60\n", id="5s: 60 s"),
]


@pytest.mark.parametrize("value, expected, warning", SETTINGS)
def test_keepalive_on_the_live_control_connection(velk, value, expected, warning):
    look = Look()
    script = [HI, line(), look.step(lambda server: {"control": server.cport}),
              send(b"200 ok\r\n")]
    env = settings() if value is None else settings(VELKFTP_KEEPALIVE=value)
    out, err, code, server = live_run(velk, script, ["NOOP"], env, look)
    assert out == subst(greeted(b"20") + sending(b"NOOP") + reply(b"200 ok") + tail(0),
                        server.values())
    assert (code, bytes(server.received), err) == (0, b"NOOP\r\n", warning)
    opts, (kind, left) = look.found["control"]
    if expected is None:
        assert opts[0] == 0, opts
        assert kind == 0, "a keepalive timer runs with VELKFTP_KEEPALIVE=0"
    else:
        assert opts == expected
        # the kernel's timer runs, due after about the idle time (the look comes just after
        # the NOOP went out)
        assert kind == 2 and expected[1] * 50 <= left <= expected[1] * 100, (kind, left)


def test_data_connection_keeps_the_system_default(velk):
    look = Look()
    script = [HI, line(), send(b"200 I\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
              accept(), dsend(b"x" * 500),
              look.step(lambda server: {"control": server.cport, "data": server.dport}),
              dsend(b"y" * 500), dclose(), send(b"226 done\r\n")]
    out, err, code, server = live_run(velk, script, ["TYPE I", "PASV", "-f", "RETR f"],
                                      settings(), look)
    assert out == subst(greeted(b"20") + sending(b"TYPE I") + reply(b"200 I") + PASV_OK +
                        b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                        reply(b"150 go") + b"Writing to f...#1000" + DOWNLOAD_DONE +
                        reply(b"226 done") + tail(0), server.values())
    assert (code, err) == (0, b"")
    assert look.found["control"][0] == (1, 60, 15, 4)
    assert look.found["data"][0][0] == 0, "keepalive set on the data connection"
