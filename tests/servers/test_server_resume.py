"""Resumed transfers against real servers: a download or upload whose first part a failed run
cut, finished by REST byte for byte; a restart that a second transfer must not inherit; a
resume the client refuses before anything moves; a restart before a listing, which the server
would keep for the next transfer; and offsets that servers read differently."""

import os
import re
import resource
import signal
import subprocess
import threading
import time

import pytest

from conftest import (DOWNLOAD_DONE, HANG_BOUND, OPEN, TIMEOUT, UPLOAD_DONE, Relay, Run, bye,
                      download, echo, exchange, greeted, login, login_text, marks, normalize,
                      passive, pasv_ok, reply, run_client, tail, upload)
# the e2e directory is on the path once conftest is loaded
from common import BIN, check_diagnostics

SIZE = 3 * 1024 * 1024 + 4321  # large enough for several local blocks, cut well inside
LIMIT = 1024 * 1024 + 777  # the file size limit of the run that fails


def resumed_download(name, command, offset, total):
    """Return the console of a download into `name` resumed at `offset` of `total` bytes, from
    its REST to its 226."""
    return (exchange("REST %d" % offset, echo(350)) + exchange(command, reply(OPEN)) +
            b"Resuming at byte %d.\r\n" % offset + b"Writing to %s..." % name.encode() +
            marks(total - offset) + DOWNLOAD_DONE + echo(226))


def resumed_upload(name, command, offset, total):
    """Return the console of an upload of `name` resumed at `offset` of `total` bytes."""
    return (exchange("REST %d" % offset, echo(350)) + exchange(command, reply(OPEN)) +
            b"Resuming at byte %d.\r\n" % offset + b"Reading from %s..." % name.encode() +
            marks(total - offset) + UPLOAD_DONE + echo(226))


def limited(limit):
    """Return a preexec function giving the run a file size limit of `limit` bytes; a write
    past it fails (SIGXFSZ ignored) as on a full quota."""
    def set_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return set_limit


def run_limited(server, commands, cwd, limit):
    """Run the client with the commands as arguments under a file size limit; return its Run."""
    argv = [BIN, "127.0.0.1", str(server.port), TIMEOUT] + commands
    try:
        p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=HANG_BOUND, preexec_fn=limited(limit))
    except subprocess.TimeoutExpired:
        pytest.fail("client hung for %ds" % HANG_BOUND)
    # TYPE I goes first (see start): no warning is due, but any line must be a diagnostic
    check_diagnostics(p.stderr)
    return Run(p.stdout, p.returncode, server)


def start(who):
    """Return the commands and console of a login in binary mode."""
    return (login(who) + ["TYPE I"],
            greeted("args") + login_text(who) + exchange("TYPE I", echo(200)))


# --- downloads ----------------------------------------------------------------------------------

def cut_by_file_size_limit(server, client_dir, remote):
    """A first run that fails with 15 when the local file reaches LIMIT; returns its offset."""
    commands, head = start("user")
    run = run_limited(server, commands + ["PASV", "-big", "RETR big", "QUIT"], client_dir, LIMIT)
    out = normalize(run.out, server)
    before = head + passive("-", "big") + exchange("RETR big", reply(OPEN)) + b"Writing to big..."
    assert out.startswith(before), out[:3000]
    # the marks run ahead of the local writes by up to one block of 64 KiB
    assert re.fullmatch(rb"(#1000)+(#\d+)?error writing to local datafile\r\n" +
                        re.escape(DOWNLOAD_DONE + tail(15)), out[len(before):]), out[-300:]
    assert run.code == 15
    local = (client_dir / "big").read_bytes()
    assert len(local) == LIMIT, "a write past the limit keeps the bytes up to it"
    assert local == remote[:LIMIT]
    return LIMIT


def longer_than_offset(server, client_dir, remote):
    """A local file holding the server's first bytes, then more than the server's file of
    bytes that are not the server's."""
    (client_dir / "big").write_bytes(remote[:500000] + os.urandom(SIZE))
    return 500000


def whole_and_more(server, client_dir, remote):
    """A local file holding the whole server's file and more: nothing left to move."""
    (client_dir / "big").write_bytes(remote + b"tail that is not the server's")
    return SIZE


# how the local file a resumed download starts from came to be
DOWNLOAD_FIRST_PARTS = [
    pytest.param(cut_by_file_size_limit, id="cut by a run that failed at a file size limit"),
    pytest.param(longer_than_offset, id="longer than the offset"),
    pytest.param(whole_and_more, id="offset at the end of the server's file"),
]


# proftpd too: its 150 announces what is left from the offset, vsftpd's the whole file's size;
# the download's size check takes either as whole
@pytest.mark.parametrize("first_part", DOWNLOAD_FIRST_PARTS)
def test_resumed_download_is_byte_exact(every_server, client_dir, first_part):
    server = every_server
    remote = os.urandom(SIZE)
    server.put("big", remote)
    offset = first_part(server, client_dir, remote)
    commands, head = start("user")
    run = run_client(server, commands + ["PASV", "-big", "REST %d" % offset, "RETR big", "QUIT"],
                     client_dir)
    run.check(head + passive("-", "big") + resumed_download("big", "RETR big", offset, SIZE) +
              bye(), 0)
    assert (client_dir / "big").read_bytes() == remote


# where the REST stands: before the PASV, or with a NOOP between it and the RETR; both servers
# keep the position to the transfer, as the client does
PLACES = [
    pytest.param(["REST 1000000", "PASV", "-big", "RETR big"], id="REST before PASV"),
    pytest.param(["PASV", "-big", "REST 1000000", "NOOP", "RETR big"], id="NOOP between"),
]


@pytest.mark.parametrize("transfer", PLACES)
def test_restart_kept_to_the_transfer(server, client_dir, transfer):
    remote = os.urandom(SIZE)
    server.put("big", remote)
    (client_dir / "big").write_bytes(remote[:1000000])
    commands, head = start("user")
    run = run_client(server, commands + transfer + ["QUIT"], client_dir)
    text = {"REST 1000000": exchange("REST 1000000", echo(350)),
            "PASV": exchange("PASV", pasv_ok(b"227 ")),
            "-big": b"Next transfer will recieve filename:big.\r\n",
            "NOOP": exchange("NOOP", echo(200))}
    run.check(head + b"".join(text[c] for c in transfer[:-1]) +
              exchange("RETR big", reply(OPEN)) + b"Resuming at byte 1000000.\r\n" +
              b"Writing to big..." + marks(SIZE - 1000000) + DOWNLOAD_DONE + echo(226) + bye(),
              0)
    assert (client_dir / "big").read_bytes() == remote


# --- uploads ------------------------------------------------------------------------------------

def feed(path, payload, written, stop):
    """Open the FIFO `path` for writing once the client reads it, write `payload` and keep it
    open until `stop` (the client waits for more meanwhile); `written` is set once all of it
    is in the pipe."""
    deadline = time.monotonic() + HANG_BOUND
    while not stop.is_set():
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # ENXIO: no reader yet
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
    else:
        return
    os.set_blocking(fd, True)
    try:
        os.write(fd, payload)
        written.set()
        stop.wait(HANG_BOUND)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


def settled_size(path, bound=HANG_BOUND):
    """Return the size of `path` once it has stayed the same for half a second."""
    deadline = time.monotonic() + bound
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        size = path.stat().st_size if path.exists() else -1
        if size != last:
            last, since = size, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return size
        time.sleep(0.05)
    pytest.fail("%s still growing after %ds" % (path, bound))


def cut_upload(server, client_dir, local, sent):
    """Run an upload of the first `sent` bytes of `local` from a FIFO and kill it while it
    waits for more: a run that died within an upload."""
    fifo = client_dir / "pipe"
    os.mkfifo(fifo)
    commands, head = start("user")
    written, stop = threading.Event(), threading.Event()
    writer = threading.Thread(target=feed, args=(str(fifo), local[:sent], written, stop),
                              daemon=True)
    writer.start()
    log = client_dir / "cut.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([BIN, "127.0.0.1", str(server.port), TIMEOUT] + commands +
                                ["PASV", "+pipe", "STOR big"], cwd=client_dir,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
    try:
        # once the pipe holds the last bytes and the server has stored some, kill the client
        stored = server.work / "big"
        deadline = time.monotonic() + HANG_BOUND
        while not (written.is_set() and stored.exists() and stored.stat().st_size > 0):
            assert proc.poll() is None, log.read_bytes()
            assert time.monotonic() < deadline, "the server stored nothing"
            time.sleep(0.02)
        proc.kill()
        _, err = proc.communicate(HANG_BOUND)
    finally:
        stop.set()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        writer.join(HANG_BOUND)
    assert proc.returncode == -signal.SIGKILL
    assert err == b""
    out = normalize(log.read_bytes(), server)
    before = (head + passive("+", "pipe") + exchange("STOR big", reply(OPEN)) +
              b"Reading from pipe...")
    assert out.startswith(before), out[:3000]
    # marks alone, as far as the console had been written when the kill came
    assert re.fullmatch(rb"[#0-9]*", out[len(before):]), out[-300:]


def server_size(server, client_dir, name):
    """Return the size the server gives for `name` in answer to SIZE."""
    commands, head = start("user")
    run = run_client(server, commands + ["SIZE " + name, "QUIT"], client_dir)
    run.check(head + exchange("SIZE " + name, echo(213)) + bye(), 0)
    (answer,) = run.reply_lines("SIZE " + name)
    m = re.fullmatch(rb"213 (\d+)", answer)
    assert m, answer
    return int(m.group(1))


def test_upload_cut_by_a_killed_run_then_resumed(server, client_dir):
    local = os.urandom(SIZE)
    (client_dir / "big").write_bytes(local)
    cut_upload(server, client_dir, local, 1500000)
    stored = server.work / "big"
    kept = settled_size(stored)
    offset = server_size(server, client_dir, "big")
    assert offset == kept
    assert 0 < offset <= 1500000
    assert stored.read_bytes() == local[:offset], "the server kept what it got, unchanged"
    commands, head = start("user")
    run = run_client(server, commands + ["PASV", "+big", "REST %d" % offset, "STOR big", "QUIT"],
                     client_dir)
    run.check(head + passive("+", "big") + resumed_upload("big", "STOR big", offset, SIZE) + bye(),
              0)
    assert stored.read_bytes() == local


# --- the offset is for one transfer -------------------------------------------------------------

def test_restart_followed_by_transfers_from_0(server, client_dir):
    remote, local = os.urandom(SIZE), os.urandom(SIZE)
    server.put("down", remote)
    server.put("part", local[:700001]).chmod(0o666)  # the login resumes it
    (client_dir / "part").write_bytes(remote[:123457])
    (client_dir / "whole").write_bytes(b"earlier contents " * 300000)  # longer than remote
    (client_dir / "up").write_bytes(local)
    commands, head = start("user")
    commands += ["PASV", "-part", "REST 123457", "RETR down",
                 "PASV", "-whole", "RETR down",
                 "PASV", "+up", "REST 700001", "STOR part",
                 "PASV", "+up", "STOR copy", "QUIT"]
    run = run_client(server, commands, client_dir)
    run.check(head +
              passive("-", "part") + resumed_download("part", "RETR down", 123457, SIZE) +
              download("whole", "RETR down", SIZE) +
              passive("+", "up") + resumed_upload("up", "STOR part", 700001, SIZE) +
              upload("up", "STOR copy", SIZE) + bye(), 0)
    assert (client_dir / "part").read_bytes() == remote
    assert (client_dir / "whole").read_bytes() == remote
    assert (server.work / "part").read_bytes() == local
    assert (server.work / "copy").read_bytes() == local


# --- resumes refused ----------------------------------------------------------------------------

# local file before (None: none), announcement, transfer command, console after the REST's 350
# (a download's after its opening reply: an upload's command is never sent), exit code; the
# data connection is left to the run's end
REFUSALS = [
    pytest.param(None, "-nofile", "RETR down",
                 b"Cannot resume into nofile: No such file or directory.\r\n", 13,
                 id="download into a missing file"),
    pytest.param(b"0123456789", "-short", "RETR down",
                 b"Cannot resume into short: it holds 10 bytes, fewer than 5000.\r\n", 13,
                 id="download into a file shorter than the offset"),
    pytest.param(b"0123456789", "+short", "STOR short",
                 b"Cannot resume from short: it holds 10 bytes, fewer than 5000.\r\n", 16,
                 id="upload of a file shorter than the offset"),
]


@pytest.mark.parametrize("local, announce, command, failed, code", REFUSALS)
def test_resume_refused(server, client_dir, local, announce, command, failed, code):
    remote = os.urandom(20000)
    server.put("down", remote)
    server.put("short", remote).chmod(0o666)  # the login may write it
    name = announce[1:]
    if local is not None:
        (client_dir / name).write_bytes(local)
    commands, head = start("user")
    run = run_client(server, commands + ["PASV", announce, "REST 5000", command, "QUIT"],
                     client_dir)
    # an upload's local file is checked before its command goes
    opening = exchange(command, reply(OPEN)) if announce[0] == "-" else b""
    run.check(head + passive(announce[0], name) + exchange("REST 5000", echo(350)) + opening +
              failed + tail(code, data_open=True), code)
    # nothing written on either side
    assert (server.work / "short").read_bytes() == remote
    if local is None:
        assert not (client_dir / name).exists()
    else:
        assert (client_dir / name).read_bytes() == local


# --- a restart before a listing -----------------------------------------------------------------

KEEPS_FOR_NEXT = (b"cannot restart at an offset, and the server would keep it for the next "
                  b"transfer.\r\n")

# the server, the listing command as sent and its verb as the client names it; vsftpd 3.0.3
# has no MLSD
LISTINGS = [
    pytest.param("vsftpd", "LIST", "LIST", id="vsftpd-LIST"),
    pytest.param("vsftpd", "NLST", "NLST", id="vsftpd-NLST"),
    pytest.param("vsftpd", "list -l", "LIST", id="vsftpd-list-lower-case-with-argument"),
    pytest.param("pyftpdlib", "LIST", "LIST", id="pyftpdlib-LIST"),
    pytest.param("pyftpdlib", "NLST", "NLST", id="pyftpdlib-NLST"),
    pytest.param("pyftpdlib", "MLSD", "MLSD", id="pyftpdlib-MLSD"),
]


@pytest.mark.parametrize("kind, command, verb", LISTINGS)
def test_restart_before_a_listing_refused(start_server, client_dir, kind, command, verb):
    # Neither server restarts a listing, and both keep the offset for the RETR after it, which
    # would then write the file's tail from byte 0: the run must end before the listing.
    server = start_server(kind)
    server.put("data.bin", os.urandom(3072))
    earlier = os.urandom(500)  # an earlier listing, longer than the offset
    (client_dir / "list.txt").write_bytes(earlier)
    commands, head = start("user")
    run = run_client(server, commands + ["PASV", "-list.txt", "REST 100", command,
                                         "PASV", "-data.bin", "RETR data.bin", "QUIT"],
                     client_dir)
    run.check(head + passive("-", "list.txt") + exchange("REST 100", echo(350)) +
              b"Cannot resume into list.txt: %s " % verb.encode() + KEEPS_FOR_NEXT +
              tail(13, data_open=True), 13)
    assert (client_dir / "list.txt").read_bytes() == earlier
    assert not (client_dir / "data.bin").exists()


# --- offsets that servers read differently ------------------------------------------------------

UNREADABLE = b"the server took a REST whose offset is not plain digits.\r\n"

# the server, the REST as sent, the local file's announcement, the transfer command and the exit
# code. vsftpd 3.0.3 reads an argument of more than 15 characters as 0, and for a STOR at 0
# empties its file before the 150: an upload's STOR must never go. It reads "REST 0100" as 100,
# and pyftpdlib reads every row's number, but a 350 does not say how the server read it.
ODD_OFFSETS = [
    pytest.param("vsftpd", "REST 0000000000000100", "-f.bin", "RETR f.bin", 13,
                 id="vsftpd-download-zero-padded"),
    pytest.param("vsftpd", "REST 0000000000000100", "+f.bin", "STOR f.bin", 16,
                 id="vsftpd-upload-zero-padded"),
    pytest.param("vsftpd", "REST 0100", "-f.bin", "RETR f.bin", 13,
                 id="vsftpd-download-leading-zero"),
    pytest.param("vsftpd", "REST 0100", "+f.bin", "STOR f.bin", 16,
                 id="vsftpd-upload-leading-zero"),
    pytest.param("vsftpd", "REST 1000000000000000", "+f.bin", "STOR f.bin", 16,
                 id="vsftpd-upload-16-digits"),
    pytest.param("pyftpdlib", "REST 0000000000000100", "-f.bin", "RETR f.bin", 13,
                 id="pyftpdlib-download-zero-padded"),
    pytest.param("pyftpdlib", "REST 0000000000000100", "+f.bin", "STOR f.bin", 16,
                 id="pyftpdlib-upload-zero-padded"),
]


@pytest.mark.parametrize("kind, rest, announce, command, code", ODD_OFFSETS)
def test_offset_read_differently_refused(start_server, client_dir, kind, rest, announce,
                                         command, code):
    server = start_server(kind)
    remote, local = os.urandom(3072), os.urandom(2048)
    server.put("f.bin", remote).chmod(0o666)  # the login may write it
    (client_dir / "f.bin").write_bytes(local)
    relay = Relay(server.port)  # what reached the server
    seen = relay.view(server)
    commands, head = start("user")
    run = run_client(seen, commands + ["PASV", announce, rest, command, "QUIT"], client_dir)
    relay.wait()
    upload = announce[0] == "+"
    way = b"from" if upload else b"into"
    # an upload's check comes before its command goes; a download's at its opening reply
    opening = b"" if upload else exchange(command, reply(OPEN))
    run.check(head + passive(announce[0], "f.bin") + exchange(rest, echo(350)) + opening +
              b"Cannot resume %s f.bin: " % way + UNREADABLE + tail(code, data_open=True), code)
    assert (client_dir / "f.bin").read_bytes() == local
    assert (server.work / "f.bin").read_bytes() == remote
    assert relay.up.endswith(b"PASV\r\n" + rest.encode() + b"\r\n" +
                             (b"" if upload else command.encode() + b"\r\n"))
