"""The run as a process: closed standard descriptors, signals, the reset of every data
connection that no transfer ended well, write failures that buffering could hide, and connects
that never complete.

Runs here start the client themselves where conftest's run cannot do what they need: with
descriptors closed by a shell, in the background with the console going to a log file, or
killed by a signal.
"""

import contextlib
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import time

import pytest

from common import (BIN, HANG_BOUND, HI, PASV_OK, PROMPT, Fifo, data, greeted, marks,
                    run_binary, untyped, upload_start)
from fakeftp import (BANNER, DOWNLOAD_DONE, TIMED_OUT, UPLOAD_DONE, FakeFTP, accept, call,
                     client_gone, dclose, dreset, drecv, dsend, dstarttls, line, pasv, reply, send,
                     sending, subst, tail)
from test_resume import announced
from test_tls import AUTH, TLS12, Tls, auth, started, talk
from tlscerts import session_certs

STOP_BOUND = 10  # seconds a signalled or timed-out client may take to end; only a hang nears it


# --- standard descriptors closed ----------------------------------------------------------------

# How a user's shell starts the client with descriptors closed. Whatever the client's sockets
# and files would otherwise get as descriptor 0, 1 or 2 must not take the console's text.
CLOSED = [
    pytest.param(">&-", id="stdout closed"),
    pytest.param("<&- >&-", id="stdin and stdout closed"),
    pytest.param("<&- >&- 2>&-", id="stdin, stdout and stderr closed"),
]

# A 220 greeting of 400 lines (25 KB): its echo fills the console buffer several times over.
LONG_GREETING = (b"".join(b"220-welcome line %03d %s\r\n" % (i, b"x" * 40) for i in range(400)) +
                 b"220 ready\r\n")


def run_with_closed(velk, redirect, script, args):
    """Run the client from sh with `redirect` applied; return (completed process, server)."""
    server = FakeFTP(script).start()
    argv = (["sh", "-c", 'exec "$0" "$@" ' + redirect, BIN, "127.0.0.1", str(server.cport), "5"] +
            args)
    try:
        p = subprocess.run(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=HANG_BOUND)
    except subprocess.TimeoutExpired:
        pytest.fail("client hung for %ds" % HANG_BOUND)
    finally:
        server.join()
    return p, server


@pytest.mark.parametrize("redirect", CLOSED)
def test_closed_console_during_long_greeting(velk, redirect):
    script = [send(LONG_GREETING), line(), send(b"331 pass\r\n"), line(), send(b"230 in\r\n"),
              line(), send(b"221 bye\r\n")]
    p, server = run_with_closed(velk, redirect, script, ["USER u", "PASS p", "QUIT"])
    assert bytes(server.received) == b"USER u\r\nPASS p\r\nQUIT\r\n", server.error
    assert server.error is None, server.error
    assert p.returncode == 0
    assert p.stderr == b""


@pytest.mark.parametrize("redirect", CLOSED)
def test_closed_console_during_upload(velk, redirect):
    payload = data(5 * 1024 * 1024 + 123, 11)
    velk.write("f.bin", payload)
    script = [send(b"220 hi\r\n"), line(), send(b"331 pass\r\n"), line(), send(b"230 in\r\n"),
              line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
              send(b"226 done\r\n")]
    p, server = run_with_closed(velk, redirect, script,
                                ["USER u", "PASS p", "PASV", "+f.bin", "STOR f.bin"])
    assert bytes(server.received) == b"USER u\r\nPASS p\r\nPASV\r\nSTOR f.bin\r\n", server.error
    assert server.error is None, server.error
    assert server.data_ends == ["eof"]
    assert server.uploads == [payload], "upload of %d bytes changed on the way" % len(payload)
    assert p.returncode == 0
    # no TYPE before the STOR: its warning, where standard error is open
    assert p.stderr == (b"" if "2>&-" in redirect else untyped(b"STOR"))


# --- signals --------------------------------------------------------------------------------------

def stopped(sig):
    """Return the line a run ended by signal `sig` prints last."""
    return b"\r\nRun stopped by " + signal.Signals(sig).name.encode() + b".\r\n"


def _ignore(signum, frame):
    pass


@contextlib.contextmanager
def default_signals():
    """Give a child started within it the default action of SIGINT, SIGHUP and SIGTERM.

    A test runner started in the background may ignore them, and an ignored signal stays
    ignored across exec, where one that is caught is reset to its default.
    """
    saved = {}
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(sig) == signal.SIG_IGN:
            saved[sig] = signal.signal(sig, _ignore)
    try:
        yield
    finally:
        for sig, old in saved.items():
            signal.signal(sig, old)


class Background:
    """A run of the client against a scripted server, with the console going to run.log.

    Use it with `with`: on leaving, a client still running is killed and the server joined.
    """

    def __init__(self, velk, script, args, timeout="20", env=None):
        self.server = FakeFTP(script).start()
        self.log = velk.path("run.log")
        self.err = b""
        argv = [BIN, "127.0.0.1", str(self.server.cport), timeout] + args
        with open(self.log, "wb") as out, default_signals():
            self.proc = subprocess.Popen(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.PIPE, env=env)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.returncode is None:
            self.proc.kill()
            self.proc.communicate()
        self.server.join()

    def fill(self, text):
        return subst(text, self.server.values())

    def logged(self):
        with open(self.log, "rb") as f:
            return f.read()

    def wait_log(self, text, bound=5.0):
        """Wait until run.log holds `text` (ports filled in), at most `bound` seconds.

        Returns the log as it was at the end of the wait.
        """
        end = time.monotonic() + bound
        while True:
            got = self.logged()
            if self.fill(text) in got or time.monotonic() > end or self.proc.poll() is not None:
                return got
            time.sleep(0.02)

    def stop(self, sig):
        """Send `sig` to the client and wait for it to end; return its return code."""
        assert self.proc.poll() is None, "client ended before the signal: %r" % self.logged()
        self.proc.send_signal(sig)
        try:
            _, self.err = self.proc.communicate(timeout=STOP_BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("client still running %ds after %s" %
                        (STOP_BOUND, signal.Signals(sig).name))
        self.server.join()
        return self.proc.returncode


class Transfer:
    """A transfer a signal can cut, set up in the test's directory.

    script and args: the server's script and the client's arguments; start: the console up to
    the first mark; ready: what the log shows once the client waits within the transfer; shown:
    a pattern of the marks the log holds at the stop; payload: what an upload sends (None for a
    download).
    """

    def __init__(self, script, args, start, ready, shown, payload=None, fifo=None):
        self.script, self.args, self.start = script, args, start
        self.ready, self.shown, self.payload, self.fifo = ready, shown, payload, fifo

    def close(self):
        # The FIFO was kept open for writing so that the client waits for more.
        if self.fifo is not None and self.fifo.fd is not None:
            os.close(self.fifo.fd)


def fifo_upload(velk):
    # 3000 bytes, and the FIFO stays open: the client waits for more after three marks.
    payload = data(3000, 21)
    fifo = Fifo(velk.path("cut.bin"))
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), fifo.write(payload),
              drecv(reset_ok=True)]
    start = (greeted(b"20") + PASV_OK + b"Next transfer will send filename:cut.bin.\r\n" +
             sending(b"STOR cut.bin") + reply(b"150 go") + b"Reading from cut.bin...")
    return Transfer(script, ["PASV", "+cut.bin", "STOR cut.bin"], start,
                    start + b"#1000#1000#1000", re.escape(b"#1000#1000#1000"), payload, fifo)


def file_upload(velk):
    # A server that reads slowly keeps a 24 MB upload going for well over the run's seconds.
    payload = data(24 * 1024 * 1024, 22)
    velk.write("x", payload)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              drecv(piece=16384, delay=0.01, reset_ok=True)]
    start = (greeted(b"20") + PASV_OK + b"Next transfer will send filename:x.\r\n" +
             sending(b"STOR x") + reply(b"150 go") + b"Reading from x...")
    return Transfer(script, ["PASV", "+x", "STOR x"], start, start + b"#1000", b"(?:#1000)+",
                    payload)


def download(velk):
    # 2500 bytes, then the server waits: two whole chunks, the third never completes.
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(data(2500, 23)),
              client_gone()]
    start = (greeted(b"20") + PASV_OK + b"Next transfer will recieve filename:x.\r\n" +
             sending(b"RETR x") + reply(b"150 go") + b"Writing to x...")
    return Transfer(script, ["PASV", "-x", "RETR x"], start, start + b"#1000#1000",
                    re.escape(b"#1000#1000"))


TRANSFERS = [
    pytest.param(fifo_upload, id="upload from a FIFO"),
    pytest.param(file_upload, id="upload from a regular file"),
    pytest.param(download, id="download"),
]
UPLOADS = TRANSFERS[:2]


def check_reset_upload(server, payload):
    """Assert the server saw the upload end with a reset, after a prefix of `payload`."""
    assert server.error is None, server.error
    assert server.data_ends == ["reset"], "a cut upload must never end like a whole one"
    got = server.uploads[0]
    assert got == payload[:len(got)]


def signalled_transfer(velk, setup, sig):
    """Run the transfer `setup` makes, send `sig` once the log shows it under way; return the
    transfer, the finished run and the client's exit code."""
    t = setup(velk)
    try:
        with Background(velk, t.script, t.args) as run:
            # Flushed before the client blocks; at the latest the stop flushes it.
            run.wait_log(t.ready)
            code = run.stop(sig)
    finally:
        t.close()
    return t, run, code


@pytest.mark.parametrize("setup", TRANSFERS)
def test_sigterm_during_transfer(velk, setup):
    t, run, code = signalled_transfer(velk, setup, signal.SIGTERM)
    log, start = run.logged(), run.fill(t.start)
    assert log.startswith(start), log[:3000]
    assert re.fullmatch(t.shown + re.escape(stopped(signal.SIGTERM)), log[len(start):]), \
        log[-300:]
    assert code == -signal.SIGTERM
    assert run.err == untyped(t.args[-1].split()[0].encode())  # no TYPE sent; nothing else
    if t.payload is not None:
        check_reset_upload(run.server, t.payload)
    else:
        assert run.server.error is None, run.server.error
        # every byte read is written, the short chunk's too
        assert velk.read("x") == data(2500, 23)


@pytest.mark.parametrize("setup", UPLOADS)
def test_sigkill_during_upload_resets_data_connection(velk, setup):
    # Nothing of the client runs after SIGKILL: only an option set on the socket beforehand
    # makes the system reset the connection rather than end it cleanly.
    t, run, code = signalled_transfer(velk, setup, signal.SIGKILL)
    assert code == -signal.SIGKILL
    check_reset_upload(run.server, t.payload)


WAITING = greeted(b"20") + sending(b"NOOP") + PROMPT


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_signal_while_waiting_for_reply(velk, sig):
    # The server never answers the NOOP.
    with Background(velk, [HI, line(), client_gone()], ["NOOP"]) as run:
        before = run.wait_log(WAITING)
        code = run.stop(sig)
        log = run.logged()
    assert before == run.fill(WAITING), "the log must hold the console before the client waits"
    assert log == run.fill(WAITING + stopped(sig))
    assert code == -sig
    assert run.err == b""
    assert run.server.error is None, run.server.error
    assert bytes(run.server.received) == b"NOOP\r\n"


# --- data connections that no transfer ended well ------------------------------------------------

# From the moment it is open, a data connection ends with a reset whatever ends the run: only a
# transfer that ended well closes it. A server must never take the end of a stream that carried
# nothing, or part of a file, for a whole upload.

def check_reset_unused(server):
    """Assert the server's script ran to its end and saw a reset, after no byte, end the data
    connection."""
    assert server.error is None, server.error
    assert server.uploads == [b""]
    assert server.data_ends == ["reset"], "no transfer ended well on it: it must not end cleanly"


# arguments, server steps after the PASV reply, the console once the client waits there (after
# PASV_OK), a FIFO to make (nobody ever writes to it), standard error (no TYPE is sent)
BEFORE_TRANSFER = [
    pytest.param(["PASV", "+f", "STOR f"], [line(), accept()],
                 announced(b"+", b"f") + sending(b"STOR f") + PROMPT, None, untyped(b"STOR"),
                 id="upload waiting for its 150"),
    pytest.param(["PASV", "-f", "RETR f"], [line(), accept()],
                 announced(b"-", b"f") + sending(b"RETR f") + PROMPT, None, untyped(b"RETR"),
                 id="download waiting for its 150"),
    pytest.param(["PASV", "NOOP"], [line(), accept()], sending(b"NOOP") + PROMPT, None, b"",
                 id="nothing announced, waiting for a reply"),
    pytest.param(["PASV", "+fifo", "STOR fifo"], [line(), send(b"150 go\r\n"), accept()],
                 announced(b"+", b"fifo") + sending(b"STOR fifo") + reply(b"150 go"), "fifo",
                 untyped(b"STOR"), id="upload from a FIFO with no writer yet"),
]
SIGNALS = [pytest.param(s, id=signal.Signals(s).name) for s in (signal.SIGTERM, signal.SIGKILL)]


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("args, steps, waiting, fifo, err", BEFORE_TRANSFER)
def test_signal_before_the_first_byte_resets_data_connection(velk, args, steps, waiting, fifo,
                                                             err, sig):
    velk.write("f", data(3000, 24))
    if fifo:
        os.mkfifo(velk.path(fifo))
    console = greeted(b"20") + PASV_OK + waiting
    with Background(velk, [HI, line(), pasv()] + steps + [drecv(reset_ok=True)], args) as run:
        before = run.wait_log(console)
        code = run.stop(sig)
        log = run.logged()
    assert before == run.fill(console), "the log must hold the console before the client waits"
    # nothing of the client runs after SIGKILL: the log is what it had written out
    assert log == run.fill(console + (stopped(sig) if sig != signal.SIGKILL else b""))
    assert code == -sig
    assert run.err == err
    assert bytes(run.server.received) == b"PASV\r\n" + args[-1].encode() + b"\r\n"
    check_reset_unused(run.server)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return session_certs(tmp_path_factory)


@pytest.fixture
def tls(velk, certs, tmp_path_factory):
    return Tls(velk, certs, str(tmp_path_factory.mktemp("no-ca-dir")))


PROTECTED12 = b"Data connection protected: TLSv1.2, session reused.\r\n"

# Over TLS 1.3 the server's session tickets may lie unread when the client dies, and the system
# resets a connection with unread bytes of its own accord; TLS 1.2 leaves nothing unread, so
# only the client's arming makes the reset.
#
# announcement, transfer command, server steps after the data handshake, console after the
# protection line once the client waits there, a FIFO to make (nobody ever writes to it)
PROTECTED_CUT = [
    pytest.param(b"+fifo", b"STOR fifo", [], b"", "fifo", id="upload from a FIFO with no writer"),
    pytest.param(b"-x", b"RETR x", [dsend(data(2500, 25))], b"Writing to x...#1000#1000", None,
                 id="download stalled"),
]


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("announce, command, steps, waiting, fifo", PROTECTED_CUT)
def test_signal_during_protected_transfer_resets_over_tls12(tls, announce, command, steps,
                                                            waiting, fifo, sig):
    if fifo:
        os.mkfifo(tls.velk.path(fifo))
    ctx = tls.context(version=ssl.TLSVersion.TLSv1_2)
    script = ([HI] + auth(ctx) + talk(b"200 prot\r\n") +
              [line(), pasv(), line(), send(b"150 go\r\n"), accept(), dstarttls(ctx)] + steps +
              [drecv(reset_ok=True)])
    console = (greeted(b"20") + AUTH + started(proto=TLS12) + sending(b"PROT P") +
               reply(b"200 prot") + PASV_OK + announced(announce[:1], announce[1:]) +
               sending(command) + reply(b"150 go") + PROTECTED12 + waiting)
    args = ["AUTH TLS", "PROT P", "PASV", announce, command]
    with Background(tls.velk, script, args, env=tls.env()) as run:
        before = run.wait_log(console)
        code = run.stop(sig)
        log = run.logged()
    assert before == run.fill(console), "the log must hold the console before the client waits"
    assert log == run.fill(console + (stopped(sig) if sig != signal.SIGKILL else b""))
    assert code == -sig
    assert run.err == untyped(command.split()[0])  # no TYPE sent; nothing else
    check_reset_unused(run.server)


# arguments after PASV, server steps after the PASV reply, console after PASV_OK, exit code,
# whether the shutdown still finds the data connection open
UNFINISHED = [
    pytest.param([], [accept()], b"", 0, True, id="run ends with it unused"),
    pytest.param(["-f", "RETR f"], [line(), send(b"550 no\r\n"), accept()],
                 announced(b"-", b"f") + sending(b"RETR f") + reply(b"550 no"), 5, True,
                 id="download refused"),
    pytest.param(["-f", "RETR f"], [line(), accept()],
                 announced(b"-", b"f") + sending(b"RETR f") + PROMPT + TIMED_OUT, 4, True,
                 id="no reply to the download in time"),
    pytest.param(["LIST"], [line(), send(b"150 go\r\n"), accept()],
                 sending(b"LIST") + reply(b"150 go") +
                 b"Copy direction and filename not specified!\r\n", 7, True,
                 id="150 with nothing announced"),
    pytest.param(["-f", "RETR f"], [line(), send(b"150 go\r\n"), accept(), dsend(data(2500))],
                 announced(b"-", b"f") + sending(b"RETR f") + reply(b"150 go") +
                 b"Writing to f...#1000#1000\r\nSelect timeout\r\nerror reading from data "
                 b"socket\r\n" + DOWNLOAD_DONE, 14, False, id="download stalled"),
    # a whole block, all of it read: nothing left unread makes the system reset on its own
    pytest.param(["-/dev/full", "RETR f"],
                 [line(), send(b"150 go\r\n"), accept(), dsend(data(66000))],
                 announced(b"-", b"/dev/full") + sending(b"RETR f") + reply(b"150 go") +
                 b"Writing to /dev/full..." + marks(66000) +
                 b"error writing to local datafile\r\n" + DOWNLOAD_DONE, 15, False,
                 id="download into a full device"),
]


@pytest.mark.parametrize("args, steps, console, code, data_open", UNFINISHED)
def test_data_connection_no_transfer_ended_well_is_reset(velk, args, steps, console, code,
                                                         data_open):
    # a second is the wait of the rows that time out; the others get room for a loaded machine,
    # where a second between two reads of a download made a time-out of a full device
    timeout = b"1" if TIMED_OUT in console or b"Select timeout" in console else b"10"
    r = velk.session([HI, line(), pasv()] + steps + [drecv(reset_ok=True)], ["PASV"] + args,
                     timeout=timeout.decode())
    command = [a for a in args if a[0] not in "+-"]
    r.check(greeted(timeout) + PASV_OK + console + tail(code, data_open), code,
            b"PASV\r\n" + b"".join(c.encode() + b"\r\n" for c in command))
    check_reset_unused(r.server)


# --- upload failures that write-behind must not hide or move ------------------------------------

# What the server does with the data connection before its go-ahead, the marks printed before the
# failing write, the server's replies: a reset is met by the first write; after a clean close,
# the first write draws the reset that the second one meets.
EARLY_END = [
    pytest.param(dreset(), b"#1000", [send(b"150 go\r\n")], id="reset before 150"),
    pytest.param(dclose(), b"#1000#1000", [send(b"150 go\r\n"), send(b"226 done\r\n", cut_ok=True)],
                 id="clean close before 150, then 226"),
]


@pytest.mark.parametrize("step, shown, replies", EARLY_END)
def test_upload_to_ended_data_connection_gives_19(velk, step, shown, replies):
    velk.write("f", data(60000, 31))
    script = [HI, line(), pasv(), line(), accept(), step] + replies
    r = velk.session(script, ["PASV", "+f", "STOR f"], timeout="1")
    r.check(upload_start(b"f", timeout=b"1") + shown + b"Error writing to data socket!" +
            UPLOAD_DONE + tail(19), 19, b"PASV\r\nSTOR f\r\n")


def _data_queues(dport):
    """Return (client's send queue, server's receive queue) of the established connection to
    `dport`, or None when there is none."""
    tx = rx = 0
    found = False
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            fields = row.split()
            local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
            if state != "01":  # established
                continue
            txq, rxq = (int(q, 16) for q in queues.split(":"))
            if int(remote.split(":")[1], 16) == dport:
                tx += txq
                found = True
            if int(local.split(":")[1], 16) == dport:
                rx += rxq
    return (tx, rx) if found else None


def stalled_upload(velk, n):
    """Upload n bytes to a server that never reads; return (run, payload, bytes the system held).

    While the client waits, the client's send queue and the server's receive queue of the data
    connection are what the system holds: their sum once it has stayed the same for 0.2 s (just
    after a segment arrives, its bytes count in both queues until its ACK does). The bytes the
    client may hold itself are in neither.
    """
    payload = data(n, 33)
    velk.write("f", payload)
    held = [0]

    def watch(server):
        last, since = None, time.monotonic()
        while True:
            server._left()
            q = _data_queues(server.dport)
            if q is None:
                return
            if sum(q) != last:
                last, since = sum(q), time.monotonic()
            elif time.monotonic() - since >= 0.2:
                held[0] = last
            time.sleep(0.01)

    script = [HI, line(), pasv(rcvbuf=65536), line(), send(b"150 go\r\n"), accept(), call(watch),
              client_gone(), drecv(reset_ok=True)]
    r = velk.session(script, ["PASV", "+f", "STOR f"], timeout="1")
    return r, payload, held[0]


def test_upload_time_out_before_the_end_gives_18(velk):
    # A little more than the system holds: writes handed straight to it would meet the time-out
    # two or three chunks before the end of the file; it must never show only at the close. How much it holds varies
    # from system to system and may from run to run, so a run counts only when what it held
    # was that little short of the file; the first run, of 16 MB, only measures.
    if not os.access("/proc/net/tcp", os.R_OK):
        pytest.skip("no /proc/net/tcp to read the data connection's queues from")
    n, tried = 16 * 1024 * 1024, []
    for _ in range(5):
        r, payload, held = stalled_upload(velk, n)
        tried.append((n, held))
        if held + 1000 < n <= held + 64 * 1024:
            break
        n = held + 2321
    else:
        pytest.skip("what the system held changed from run to run: %r" % tried)
    start = r.fill(upload_start(b"f", timeout=b"1"))
    assert r.out.startswith(start), r.out[:3000]
    rest = r.out[len(start):]
    m = re.fullmatch(rb"((?:#\d+)+)\r\nSelect timeout\r\nError writing to data socket!" +
                     re.escape(UPLOAD_DONE + tail(18)), rest)
    assert m, rest[-300:]
    all_marks, shown = marks(n), m.group(1)
    assert all_marks.startswith(shown) and all_marks[len(shown):len(shown) + 1] in (b"#", b"")
    # The client keeps its batching: what it holds beyond the system (a few hundred KiB at most)
    # may show as marks ahead of a connection without buffering, but the time-out comes before
    # "Upload done", with its own line, as for a write. It never runs ahead by more than that.
    assert shown.count(b"#") * 1000 <= held + 512 * 1024, \
        "%d of %d marks, though the system took only %d bytes" % (shown.count(b"#"),
                                                                 all_marks.count(b"#"), held)
    assert r.code == 18
    assert r.sent == b"PASV\r\nSTOR f\r\n"
    assert r.server.error is None, r.server.error
    assert r.server.data_ends == ["reset"]
    got = r.uploads[0]
    assert got == payload[:len(got)]


# --- connects that never complete ---------------------------------------------------------------

@pytest.fixture
def hung_port():
    """Return a port on 127.0.0.1 where a connect hangs: a listener whose backlog is full."""
    listener = socket.socket()
    fill = []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(8):
            s = socket.socket()
            fill.append(s)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            if not select.select([], [s], [], 0.5)[1]:
                break  # this one hangs: the backlog is full
        else:
            pytest.skip("connects to a listener with a full backlog do not hang here")
        # The probe gives up; its SYN must not be the one that is answered later.
        fill.pop().close()
        yield port
    finally:
        for s in fill:
            s.close()
        listener.close()


def pasv_to(port):
    """Return a 227 reply naming 127.0.0.1 and `port`, without its CR LF."""
    return b"227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port >> 8, port & 255)


CONNECT_TIMED_OUT = b"Connection Error: Connection timed out\r\n"


def connecting_to(port):
    """Return the lines of a connect to 127.0.0.1 at `port` up to its outcome."""
    return b"Creating socket...\r\nConnecting to [127.0.0.1]:[%d]...\r\n" % port


def test_control_connect_time_out_gives_2(velk, hung_port):
    out, code = run_binary(["127.0.0.1", hung_port, "1", "NOOP"], velk.cwd, bound=STOP_BOUND)
    assert out == (BANNER + b"IP=[127.0.0.1], PORT=[%d] TIMEOUT=[1]\r\n" % hung_port +
                   b"Checking for TCP/IP stack...\r\n" + connecting_to(hung_port) +
                   CONNECT_TIMED_OUT + b"Error connecting to control socket.\r\n")
    assert code == 2


def test_data_connect_time_out_gives_11(velk, hung_port):
    server = FakeFTP([HI, line(), send(pasv_to(hung_port) + b"\r\n")]).start()
    try:
        out, code = run_binary(["127.0.0.1", server.cport, "1", "PASV", "-f", "RETR f"],
                               velk.cwd, bound=STOP_BOUND)
    finally:
        server.join()
    assert out == subst(greeted(b"1"), server.values()) + (
        sending(b"PASV") + reply(pasv_to(hung_port)) +
        b"porth=%d portl=%d\r\n" % (hung_port >> 8, hung_port & 255) +
        b"Connecting data socket to address=[127.0.0.1] port=[%d]...\r\n" % hung_port +
        connecting_to(hung_port) + CONNECT_TIMED_OUT + b"Error connecting data socket!\r\n" +
        tail(11))
    assert code == 11
    assert bytes(server.received) == b"PASV\r\n"
    assert server.error is None, server.error
