"""A run stopped by a signal while its outputs stall: standard output a full pipe that nobody
reads, or a terminal whose output is stopped (^S). The stop path must not wait for them: the
process ends by the signal within a second, what its outputs would not take is dropped, and
the report's last line says how the process ended.
"""

import fcntl
import os
import re
import signal
import subprocess
import termios
import threading
import time

import pytest

from common import BIN, HANG_BOUND, HI, PASV_OK, data, greeted, marks
from fakeftp import (FakeFTP, accept, client_gone, dsend, line, pasv, reply, send, sending, sleep,
                     subst, tail)
from reportlib import raw_terminal, read_report, settings, without_times
from test_lifecycle import default_signals
from test_resume import announced

STOP_WITHIN = 1.0  # seconds from the first signal to the end of the process
F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096


def stalled_pipe():
    """Return (read end, write end) of a pipe that holds 4096 bytes."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, PIPE_SIZE)
    return r, w


def pipe_held(r):
    """Return the bytes waiting in the pipe whose read end is `r`."""
    n = fcntl.ioctl(r, termios.FIONREAD, b"\0\0\0\0")
    return int.from_bytes(n, "little")


# the number of write(2) where /proc/PID/syscall names it
WRITE_CALL = {"x86_64": 1, "aarch64": 64, "riscv64": 64}.get(os.uname().machine)


def blocked_in_write(pid):
    """Return True when process `pid` sleeps in a write to standard output or error."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read()
        with open("/proc/%d/syscall" % pid) as f:
            call = f.read().split()
    except OSError:
        return False
    if state != "S":
        return False
    # the kernel names the wait, or (where it does not) the system call and its descriptor
    if "pipe_write" in wchan or "tty_write" in wchan:
        return True
    return (len(call) > 1 and call[0] == str(WRITE_CALL) and int(call[1], 16) in (1, 2))


def wait_until(cond, what, bound=10.0):
    end = time.monotonic() + bound
    while not cond():
        if time.monotonic() > end:
            pytest.fail("never " + what)
        time.sleep(0.02)


# A download whose marks fill any console that stalls, from a server that then waits.
PAYLOAD = data(3 * 1024 * 1024, 71)
DOWNLOAD = [HI, line(), send(b"200 I\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(),
            dsend(PAYLOAD, 65536, cut_ok=True), client_gone()]
# the same at a pace that a terminal's output can be stopped in the middle of
SLOW_DOWNLOAD = DOWNLOAD[:-2] + [dsend(PAYLOAD, 16384, delay=0.005, cut_ok=True), client_gone()]
DOWNLOAD_ARGS = ["TYPE I", "PASV", "-f", "RETR f"]
DOWNLOAD_OUT = (greeted(b"20") + sending(b"TYPE I") + reply(b"200 I") + PASV_OK +
                announced(b"-", b"f") + sending(b"RETR f") + reply(b"150 go") +
                b"Writing to f..." + marks(len(PAYLOAD)))

# A run that ends well with more console than a stalled pipe takes, all of it written after
# the last wait: the final flush is where it stalls.
LONG_REPLY = b"200 " + b"x" * 6000 + b"\r\n"
FINAL = [HI, line(), send(LONG_REPLY), client_gone()]

# the signals of a row: the first ends the process, the others come while it stops
SIGNALS = [
    pytest.param([signal.SIGTERM], id="SIGTERM"),
    pytest.param([signal.SIGINT], id="SIGINT"),
    pytest.param([signal.SIGTERM, signal.SIGTERM], id="a second SIGTERM"),
    pytest.param([signal.SIGTERM, signal.SIGINT], id="SIGTERM then SIGINT"),
]


def stop(proc, sigs):
    """Send `sigs` to `proc` 50 ms apart; return the seconds from the first to its end."""
    begun = time.monotonic()
    for i, sig in enumerate(sigs):
        if i > 0:
            time.sleep(0.05)
        if proc.poll() is None:
            proc.send_signal(sig)
    try:
        proc.wait(timeout=HANG_BOUND)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail("the client did not end %ds after %s" % (HANG_BOUND, sigs))
    return time.monotonic() - begun


# progress lines as the terminal got them, the last one perhaps cut by the stop
PROGRESS_LINES = (rb"(?:\rvelkftp: [^\r]*\x1b\[K)*(?:\rvelkftp: [^\r]*)?")


def signal_end(sig):
    return {"event": "end", "status": None, "name": "signal", "signal": signal.Signals(sig).name,
            "class": "retry"}


@pytest.mark.parametrize("sigs", SIGNALS)
@pytest.mark.parametrize("script, args, console, stalls_in", [
    pytest.param(DOWNLOAD, DOWNLOAD_ARGS, DOWNLOAD_OUT, "download", id="during a download"),
    pytest.param(FINAL, ["NOOP"],
                 greeted(b"20") + sending(b"NOOP") + reply(LONG_REPLY.rstrip(b"\r\n")) + tail(0),
                 "command", id="in the final flush"),
])
def test_signal_ends_a_run_whose_standard_output_is_a_full_pipe(velk, sigs, script, args,
                                                                 console, stalls_in):
    report = velk.path("run.jsonl")
    server = FakeFTP(script).start()
    r, w = stalled_pipe()
    try:
        with default_signals():
            proc = subprocess.Popen([BIN, "127.0.0.1", str(server.cport), "20"] + args,
                                    cwd=velk.cwd, stdin=subprocess.DEVNULL, stdout=w,
                                    stderr=subprocess.DEVNULL,
                                    env=settings(VELKFTP_REPORT=report))
        os.close(w)
        w = None
        try:
            # a pipe of one page may stop taking well short of it, after small writes
            wait_until(lambda: pipe_held(r) > 0 and blocked_in_write(proc.pid),
                       "blocked on the full pipe")
            took = stop(proc, sigs)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        os.set_blocking(r, False)
        out = os.read(r, 1 << 20)
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
        server.join()
    assert proc.returncode == -sigs[0]
    assert took < STOP_WITHIN, "the client took %.2f s to stop" % took
    # what the pipe took is the transcript's start, byte for byte; the rest is dropped
    want = subst(console, server.values())
    assert len(out) > 0 and out == want[:len(out)], out[-200:]
    objects = without_times(read_report(report))
    assert objects[-1] == signal_end(sigs[0])
    assert [o["event"] for o in objects].count("end") == 1


def test_run_killed_in_its_final_flush_leaves_no_end_line(velk):
    # The end line is the run's last act, after its console is out: a SIGKILL while the last
    # output stalls leaves the report as a killed run's, not one that says ok.
    report = velk.path("run.jsonl")
    server = FakeFTP(FINAL).start()
    r, w = stalled_pipe()
    try:
        proc = subprocess.Popen([BIN, "127.0.0.1", str(server.cport), "20", "NOOP"],
                                cwd=velk.cwd, stdin=subprocess.DEVNULL, stdout=w,
                                stderr=subprocess.DEVNULL, env=settings(VELKFTP_REPORT=report))
        os.close(w)
        w = None
        try:
            wait_until(lambda: pipe_held(r) > 0 and blocked_in_write(proc.pid),
                       "blocked on the full pipe")
        finally:
            proc.kill()
            proc.wait()
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
        server.join()
    assert proc.returncode == -signal.SIGKILL
    assert [o["event"] for o in read_report(report)] == ["start", "command"]


@pytest.mark.parametrize("sigs", SIGNALS)
@pytest.mark.parametrize("shared", [
    pytest.param(True, id="standard output and error on it"),
    pytest.param(False, id="standard error on it, with the progress line"),
])
def test_signal_ends_a_run_whose_terminal_output_is_stopped(velk, sigs, shared):
    # A terminal in raw mode whose output is stopped (as ^S does) once the transfer shows on
    # it: its marks, or the progress line when standard output is a file.
    report = velk.path("run.jsonl")
    server = FakeFTP(SLOW_DOWNLOAD).start()
    started = threading.Event()

    def seen(got):
        if (b"#1000" if shared else b"velkftp: ") in got:
            started.set()

    master, slave, got, reader = raw_terminal(seen)
    log = open(velk.path("run.log"), "w+b")
    try:
        with default_signals():
            proc = subprocess.Popen([BIN, "127.0.0.1", str(server.cport), "20"] + DOWNLOAD_ARGS,
                                    cwd=velk.cwd, stdin=subprocess.DEVNULL,
                                    stdout=slave if shared else log, stderr=slave,
                                    env=settings(VELKFTP_REPORT=report))
        try:
            assert started.wait(HANG_BOUND), "nothing of the transfer came"
            termios.tcflow(slave, termios.TCOOFF)
            wait_until(lambda: blocked_in_write(proc.pid), "blocked on the stopped terminal")
            took = stop(proc, sigs)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            termios.tcflow(slave, termios.TCOON)
    finally:
        os.close(slave)
        server.join()
        log.seek(0)
        logged = log.read()
        log.close()
    reader.join(HANG_BOUND)
    os.close(master)
    assert proc.returncode == -sigs[0]
    assert took < STOP_WITHIN, "the client took %.2f s to stop" % took
    want = subst(DOWNLOAD_OUT, server.values())
    out = bytes(got)
    if shared:
        # what came before the output stopped is the transcript's start, and nothing else came:
        # neither a progress line (the marks are the progress on a shared terminal) nor the
        # stop line, which the stopped terminal would not take
        assert len(out) > 0 and out == want[:len(out)], out[-200:]
    else:
        # the file still gets the whole transcript and the stop line; the terminal had only
        # progress lines, and the erasure it would not take is dropped
        line = b"\r\nRun stopped by %s.\r\n" % signal.Signals(sigs[0]).name.encode()
        assert logged.endswith(line) and want.startswith(logged[:-len(line)]), logged[-200:]
        assert re.fullmatch(PROGRESS_LINES, out), out[-300:]
    objects = without_times(read_report(report))
    assert objects[-1] == signal_end(sigs[0])
