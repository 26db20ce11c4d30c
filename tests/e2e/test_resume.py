"""Resumed transfers against the fake server: the REST forms and replies that set a restart
offset, the one transfer that takes it, the listings it stops before they are sent, resumed
downloads and uploads byte for byte (in clear and under TLS), and the local files a resume
refuses before anything moves."""

import os

import pytest

from common import (DOUBLE, HI, LEADING, PASV_OK, TRAILING, VERB_TAB, cannot, data, greeted, marks,
                    slips)
from fakeftp import (DOWNLOAD_DONE, UPLOAD_DONE, accept, client_gone, dclose, dreset, drecv, dsend,
                     dstarttls, ignored, line, pasv, reply, send, sending, tail)
from test_tls import AUTH, Tls, auth, started, talk
from tlscerts import session_certs

SERVER_FILE = data(3000, 41)  # what the server holds
# A local file a resumed download starts from: the server's first 1200 bytes, then bytes that
# are not the server's and must go.
PARTIAL = SERVER_FILE[:1200] + b"stale tail " * 50


def resuming(offset):
    """Return the line a transfer resumed at `offset` prints; nothing for offset 0."""
    return b"Resuming at byte %d.\r\n" % offset if offset else b""


def talked(pairs):
    """Return (script steps, console, bytes sent) of commands each answered with one reply."""
    steps, out, sent = [], b"", b""
    for command, answer in pairs:
        steps += [line(), send(answer + b"\r\n")]
        *inner, last = answer.split(b"\r\n")
        out += sending(command) + b"".join(ignored(a) for a in inner) + reply(last)
        sent += command + b"\r\n"
    return steps, out, sent


def download(name, offset, payload, start=b"150 go"):
    """Return (steps, console) of RETR `name` after its PASV, the server sending `payload`,
    resumed at `offset` (0: not resumed)."""
    steps = [line(), send(start + b"\r\n"), accept(), dsend(payload), dclose(),
             send(b"226 done\r\n")]
    out = (sending(b"RETR " + name) + reply(start) + resuming(offset) + b"Writing to " + name +
           b"..." + marks(len(payload)) + DOWNLOAD_DONE + reply(b"226 done"))
    return steps, out


def upload(name, offset, size, start=b"150 go"):
    """Return (steps, console) of STOR `name` after its PASV, `size` bytes moving from byte
    `offset` (0: not resumed) of the local file."""
    steps = [line(), send(start + b"\r\n"), accept(), drecv(), send(b"226 done\r\n")]
    out = (sending(b"STOR " + name) + reply(start) + resuming(offset) + b"Reading from " +
           name + b"..." + marks(size) + UPLOAD_DONE + reply(b"226 done"))
    return steps, out


def announced(sign, name):
    """Return the announcement line of "-name" or "+name" (`sign` b"-" or b"+")."""
    way = b"recieve" if sign == b"-" else b"send"
    return b"Next transfer will " + way + b" filename:" + name + b".\r\n"


# --- what sets the offset -----------------------------------------------------------------------

# (command, reply) pairs between the announcement and the transfer, the offset the transfer
# then resumes at (0: an ordinary transfer)
RESTARTS = [
    pytest.param([(b"REST 1200", b"350 Restarting at 1200.")], 1200, id="REST answered 350"),
    pytest.param([(b"rest 1200", b"350 ok")], 1200, id="lower case"),
    pytest.param([(b"REST 1200", b"350-restart\r\n350 ok")], 1200, id="multi-line 350"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"NOOP", b"200 ok")], 1200,
                 id="another command between keeps it"),
    pytest.param([(b"REST 700", b"350 ok"), (b"REST 1200", b"350 ok")], 1200,
                 id="a later REST answered 350 replaces it"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"REST 700", b"200 no")], 1200,
                 id="a later REST answered 200 leaves it"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"REST 0", b"350 ok")], 0,
                 id="a later REST 0 clears it"),
    pytest.param([(b"REST 0", b"350 ok")], 0, id="REST 0 is an ordinary transfer"),
    pytest.param([(b"REST 1200", b"200 REST ignored")], 0, id="REST answered 200 sets nothing"),
    pytest.param([(b"REST 1200", b"202 superfluous")], 0, id="REST answered 202 sets nothing"),
    pytest.param([(b"REST 1200", b"331 what")], 0, id="REST answered 331 sets nothing"),
    pytest.param([(b"RESTART 12", b"350 ok")], 0, id="a longer verb"),
    pytest.param([(b"RNFR f", b"350 ok")], 0, id="another command answered 350"),
]


@pytest.mark.parametrize("start", [b"150 go", b"125 open"])
@pytest.mark.parametrize("pairs, offset", RESTARTS)
def test_rest_sets_the_download_offset(velk, pairs, offset, start):
    velk.write("f", PARTIAL)
    steps, out, sent = talked(pairs)
    # a server that took the offset sends from it, one that did not sends its whole file
    dsteps, dout = download(b"f", offset, SERVER_FILE[offset:], start)
    r = velk.session([HI, line(), pasv()] + steps + dsteps,
                     ["PASV", "-f"] + [c for c, _ in pairs] + ["RETR f"])
    r.check(greeted() + PASV_OK + announced(b"-", b"f") + out + dout + tail(0), 0,
            b"PASV\r\n" + sent + b"RETR f\r\n")
    assert velk.read("f") == SERVER_FILE


@pytest.mark.parametrize("start", [b"150 go", b"125 open"])
@pytest.mark.parametrize("pairs, offset", RESTARTS)
def test_rest_sets_the_upload_offset(velk, pairs, offset, start):
    velk.write("f", SERVER_FILE)
    steps, out, sent = talked(pairs)
    usteps, uout = upload(b"f", offset, 3000 - offset, start)
    r = velk.session([HI, line(), pasv()] + steps + usteps,
                     ["PASV", "+f"] + [c for c, _ in pairs] + ["STOR f"])
    r.check(greeted() + PASV_OK + announced(b"+", b"f") + out + uout + tail(0), 0,
            b"PASV\r\n" + sent + b"STOR f\r\n")
    assert r.uploads == [SERVER_FILE[offset:]]
    assert r.server.data_ends == ["eof"]


# the local file before a resumed download, and the offset
DOWNLOAD_POINTS = [
    pytest.param(SERVER_FILE[:1200], 1200, id="local file as long as the offset"),
    pytest.param(PARTIAL, 1200, id="local file longer than the offset"),
    pytest.param(SERVER_FILE[:1] + b"x" * 5000, 1, id="offset 1"),
    pytest.param(SERVER_FILE[:2999] + b"x", 2999, id="one byte left"),
    pytest.param(SERVER_FILE + b"x" * 5000, 3000, id="offset at the server's end"),
]


@pytest.mark.parametrize("local, offset", DOWNLOAD_POINTS)
def test_resumed_download_keeps_the_file_up_to_the_offset(velk, local, offset):
    velk.write("f", local)
    dsteps, dout = download(b"f", offset, SERVER_FILE[offset:])
    r = velk.session([HI, line(), pasv(), line(), send(b"350 ok\r\n")] + dsteps,
                     ["PASV", "-f", "REST %d" % offset, "RETR f"])
    r.check(greeted() + PASV_OK + announced(b"-", b"f") + sending(b"REST %d" % offset) +
            reply(b"350 ok") + dout + tail(0), 0, b"PASV\r\nREST %d\r\nRETR f\r\n" % offset)
    assert velk.read("f") == SERVER_FILE


@pytest.mark.parametrize("offset", [1, 999, 1000, 1001, 2999, 3000])
def test_resumed_upload_sends_from_the_offset(velk, offset):
    velk.write("f", SERVER_FILE)
    usteps, uout = upload(b"f", offset, 3000 - offset)
    r = velk.session([HI, line(), pasv(), line(), send(b"350 ok\r\n")] + usteps,
                     ["PASV", "+f", "REST %d" % offset, "STOR f"])
    r.check(greeted() + PASV_OK + announced(b"+", b"f") + sending(b"REST %d" % offset) +
            reply(b"350 ok") + uout + tail(0), 0, b"PASV\r\nREST %d\r\nSTOR f\r\n" % offset)
    assert r.uploads == [SERVER_FILE[offset:]]
    assert r.server.data_ends == ["eof"]
    assert velk.read("f") == SERVER_FILE, "an upload leaves its local file alone"


def test_rest_before_pasv_applies(velk):
    velk.write("f", PARTIAL)
    steps, out, sent = talked([(b"REST 1200", b"350 ok")])
    dsteps, dout = download(b"f", 1200, SERVER_FILE[1200:])
    r = velk.session([HI] + steps + [line(), pasv()] + dsteps,
                     ["REST 1200", "PASV", "-f", "RETR f"])
    r.check(greeted() + out + PASV_OK + announced(b"-", b"f") + dout + tail(0), 0,
            sent + b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == SERVER_FILE


# --- offsets past 32 bits -----------------------------------------------------------------------

BIG = 5 * 1024 ** 3 + 7  # past 2**32: an offset held in 32 bits would land elsewhere


def sparse(velk, name, size, tail_bytes):
    """Make `name` a sparse file of `size` bytes ending with `tail_bytes`."""
    with open(velk.path(name), "wb") as f:
        f.truncate(size - len(tail_bytes))
        f.seek(size - len(tail_bytes))
        f.write(tail_bytes)


def test_download_resumed_past_4_gib(velk):
    sparse(velk, "f", BIG + 500, b"z" * 500)
    payload = data(1500, 42)
    dsteps, dout = download(b"f", BIG, payload)
    r = velk.session([HI, line(), pasv(), line(), send(b"350 ok\r\n")] + dsteps,
                     ["PASV", "-f", "REST %d" % BIG, "RETR f"])
    r.check(greeted() + PASV_OK + announced(b"-", b"f") + sending(b"REST %d" % BIG) +
            reply(b"350 ok") + dout + tail(0), 0, b"PASV\r\nREST %d\r\nRETR f\r\n" % BIG)
    assert os.path.getsize(velk.path("f")) == BIG + 1500
    with open(velk.path("f"), "rb") as f:
        f.seek(BIG - 10)
        assert f.read() == bytes(10) + payload


def test_upload_resumed_past_4_gib(velk):
    payload = data(1500, 43)
    sparse(velk, "f", BIG + 1500, payload)
    usteps, uout = upload(b"f", BIG, 1500)
    r = velk.session([HI, line(), pasv(), line(), send(b"350 ok\r\n")] + usteps,
                     ["PASV", "+f", "REST %d" % BIG, "STOR f"])
    r.check(greeted() + PASV_OK + announced(b"+", b"f") + sending(b"REST %d" % BIG) +
            reply(b"350 ok") + uout + tail(0), 0, b"PASV\r\nREST %d\r\nSTOR f\r\n" % BIG)
    assert r.uploads == [payload]


# --- the offset is for one transfer -------------------------------------------------------------

# Each transfer of a run: sign, local name, remote name. The first is resumed at 1200, the
# second must start from 0.
SECOND = [
    pytest.param(("-", b"a"), ("-", b"b"), id="download, then download"),
    pytest.param(("-", b"a"), ("+", b"b"), id="download, then upload"),
    pytest.param(("+", b"a"), ("+", b"b"), id="upload, then upload"),
    pytest.param(("+", b"a"), ("-", b"b"), id="upload, then download"),
]


@pytest.mark.parametrize("first, second", SECOND)
def test_restart_followed_by_a_second_transfer_from_0(velk, first, second):
    velk.write("a", PARTIAL if first[0] == "-" else SERVER_FILE)
    # an existing local file that a download from 0 must replace whole
    velk.write("b", SERVER_FILE if second[0] == "+" else b"earlier contents " * 300)
    other = data(2500, 44)
    script, out, args, sent = [HI], greeted(), [], b""
    for (sign, name), offset in ((first, 1200), (second, 0)):
        rest = [(b"REST 1200", b"350 ok")] if offset else []
        steps, rout, rsent = talked(rest)
        if sign == "-":
            payload = SERVER_FILE[1200:] if offset else other
            tsteps, tout = download(name, offset, payload)
            command = b"RETR " + name
        else:
            tsteps, tout = upload(name, offset, 3000 - offset)
            command = b"STOR " + name
        script += [line(), pasv()] + steps + tsteps
        out += PASV_OK + announced(sign.encode(), name) + rout + tout
        args += ["PASV", sign.encode() + name] + [c for c, _ in rest] + [command]
        sent += b"PASV\r\n" + rsent + command + b"\r\n"
    r = velk.session(script, args)
    r.check(out + tail(0), 0, sent)
    uploads = []
    if first[0] == "-":
        assert velk.read("a") == SERVER_FILE
    else:
        uploads.append(SERVER_FILE[1200:])
    if second[0] == "-":
        assert velk.read("b") == other
    else:
        uploads.append(SERVER_FILE)
    assert r.uploads == uploads


# --- a listing while an offset is pending -------------------------------------------------------

def refused_listing(verb, sign=None, name=None):
    """Return the line of listing `verb` (upper case) refused while an offset is pending, with
    "-name" or "+name" announced (`sign` b"-" or b"+") or nothing (None)."""
    why = b"cannot restart at an offset, and the server would keep it for the next transfer.\r\n"
    if sign is None:
        return b"Cannot resume " + verb + b": it " + why
    way = b"into " if sign == b"-" else b"from "
    return b"Cannot resume " + way + name + b": " + verb + b" " + why


# the listing command as sent, its verb as the refusal names it
LISTINGS = [
    pytest.param(b"LIST", b"LIST", id="LIST"),
    pytest.param(b"LIST -la", b"LIST", id="LIST with an argument"),
    pytest.param(b"list", b"LIST", id="list"),
    pytest.param(b"NLST", b"NLST", id="NLST"),
    pytest.param(b"Nlst *.txt", b"NLST", id="Nlst with an argument"),
    pytest.param(b"MLSD", b"MLSD", id="MLSD"),
    pytest.param(b"mlsd /pub", b"MLSD", id="mlsd with an argument"),
]

# the announcement before the REST: sign and local name, or None
ANNOUNCEMENTS = [
    pytest.param(None, id="nothing announced"),
    pytest.param((b"-", b"f"), id="download into an existing file"),
    pytest.param((b"-", b"new"), id="download into a new file"),
    pytest.param((b"+", b"f"), id="upload"),
]


def pending_listing_run(velk, pairs, command, announcement):
    """Run PASV, the announcement, the `pairs` (REST and others, each answered by its reply),
    then the listing `command` and QUIT; return the run and the console up to the refusal."""
    velk.write("f", PARTIAL)
    steps, out, sent = talked(pairs)
    args = ["PASV"] + ([b"%s%s" % announcement] if announcement else [])
    args += [c for c, _ in pairs] + [command, "QUIT"]
    # whatever the client sends after the pairs is recorded: nothing may come
    r = velk.session([HI, line(), pasv()] + steps + [client_gone()], args, timeout="1")
    console = (greeted(b"1") + PASV_OK + (announced(*announcement) if announcement else b"") +
               out)
    return r, console, b"PASV\r\n" + sent


@pytest.mark.parametrize("announcement", ANNOUNCEMENTS)
@pytest.mark.parametrize("command, verb", LISTINGS)
def test_listing_with_an_offset_pending_is_never_sent(velk, command, verb, announcement):
    # A server ignores REST for a listing and keeps the offset for the next RETR or STOR,
    # which would then start at the wrong byte.
    r, console, sent = pending_listing_run(velk, [(b"REST 1200", b"350 ok")], command,
                                           announcement)
    r.check(console + refused_listing(verb, *(announcement or ())) + tail(13, data_open=True),
            13, sent)
    assert velk.read("f") == PARTIAL
    assert not os.path.exists(velk.path("new"))


# (command, reply) pairs after the announcement that leave an offset pending or a position
# unknown
PENDING = [
    pytest.param([(b"REST 1200", b"350-restart\r\n350 ok")], id="multi-line 350"),
    pytest.param([(b"REST 12x", b"350 ok")], id="position unknown"),
    pytest.param([(b"REST 01200", b"350 ok")], id="position unknown, a leading zero"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"REST 700", b"200 no")],
                 id="a later REST answered 200 leaves it"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"MLST f", b"250 ok")],
                 id="MLST between is no listing"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"LISTING", b"200 ok")],
                 id="a longer verb between is no listing"),
]


@pytest.mark.parametrize("pairs", PENDING)
def test_what_leaves_an_offset_pending_for_a_listing(velk, pairs):
    r, console, sent = pending_listing_run(velk, pairs, b"NLST", (b"-", b"f"))
    r.check(console + refused_listing(b"NLST", b"-", b"f") + tail(13, data_open=True), 13, sent)
    assert velk.read("f") == PARTIAL


LISTING = b"a.txt\r\nb.txt\r\n"

# what comes before PASV, -ls and LIST: (command, reply) pairs, or a resumed transfer ("RETR",
# "STOR") that takes the offset
NOT_PENDING = [
    pytest.param([], id="no REST"),
    pytest.param([(b"REST 0", b"350 ok")], id="REST 0 answered 350"),
    pytest.param([(b"REST 1200", b"200 REST ignored")], id="REST answered 200"),
    pytest.param([(b"REST 1200", b"350 ok"), (b"REST 0", b"350 ok")], id="cleared by REST 0"),
    pytest.param("RETR", id="taken by a resumed download"),
    pytest.param("STOR", id="taken by a resumed upload"),
]


@pytest.mark.parametrize("before", NOT_PENDING)
def test_listing_runs_without_an_offset_pending(velk, before):
    """A listing with no offset pending runs; a REST answered 350 after it stops the next."""
    if before in ("RETR", "STOR"):
        velk.write("f", PARTIAL if before == "RETR" else SERVER_FILE)
        sign = b"-" if before == "RETR" else b"+"
        tsteps, tout = (download(b"f", 1200, SERVER_FILE[1200:]) if before == "RETR" else
                        upload(b"f", 1200, 1800))
        steps = [line(), pasv(), line(), send(b"350 ok\r\n")] + tsteps
        out = (PASV_OK + announced(sign, b"f") + sending(b"REST 1200") + reply(b"350 ok") +
               tout)
        args = ["PASV", sign + b"f", "REST 1200", before + " f"]
        sent = b"PASV\r\nREST 1200\r\n" + before.encode() + b" f\r\n"
    else:
        steps, out, sent = talked(before)
        args = [c for c, _ in before]
    script = ([HI] + steps + [line(), pasv(), line(), send(b"150 go\r\n"), accept(),
                              dsend(LISTING), dclose(), send(b"226 done\r\n"),
                              line(), send(b"350 ok\r\n"), client_gone()])
    r = velk.session(script, args + ["PASV", "-ls", "LIST", "REST 1200", "NLST", "QUIT"],
                     timeout="1")
    # the listing took the announcement: the refused NLST has none
    r.check(greeted(b"1") + out + PASV_OK + announced(b"-", b"ls") + sending(b"LIST") +
            reply(b"150 go") + b"Writing to ls..." + marks(len(LISTING)) + DOWNLOAD_DONE +
            reply(b"226 done") + sending(b"REST 1200") + reply(b"350 ok") +
            refused_listing(b"NLST") + tail(13), 13,
            sent + b"PASV\r\nLIST\r\nREST 1200\r\n")
    assert velk.read("ls") == LISTING
    if before == "RETR":
        assert velk.read("f") == SERVER_FILE
    if before == "STOR":
        assert r.uploads == [SERVER_FILE[1200:]]


# --- local files a resume refuses ---------------------------------------------------------------

TOO_LARGE = b"99999999999999999999999"  # more than 64 bits hold


def make_dir(velk, name):
    os.mkdir(velk.path(name))


def make_fifo(velk, name):
    # nobody ever opens its other end: an open that waits for one would hang the run
    os.mkfifo(velk.path(name))


# REST commands whose offset servers read differently (vsftpd takes "REST  1200" for 0, where
# pyftpdlib takes 1200): answered 350, they leave the server at a position nobody knows, so the
# transfer that follows fails before a byte moves or is written
UNREADABLE = [
    pytest.param(b"ReSt   1200   ", (TRAILING, DOUBLE), id="spaces before and after"),
    pytest.param(b"REST  1200", (DOUBLE,), id="two spaces"),
    pytest.param(b"REST 1200 ", (TRAILING,), id="a trailing space"),
    # proftpd splits on a TAB and takes 1200; vsftpd refuses the verb
    pytest.param(b"REST\t1200", (VERB_TAB,), id="a TAB"),
    pytest.param(b" REST 1200", (LEADING,), id="a blank before the verb"),
    pytest.param(b"REST 12x", id="junk after the digits"),
    pytest.param(b"REST 12 00", id="two numbers"),
    pytest.param(b"REST -12", id="a sign"),
    pytest.param(b"REST", id="no offset"),
    pytest.param(b"REST ", (TRAILING,), id="a space and no offset"),
    # servers read a leading zero apart, and vsftpd reads an argument of more than 15
    # characters as 0 ("REST 0000000000000100" is its 0)
    pytest.param(b"REST 0001200", id="leading zeros"),
    pytest.param(b"REST 0100", id="one leading zero"),
    pytest.param(b"REST 00", id="zero with a leading zero"),
    pytest.param(b"REST 0000000000000100", id="16 characters read as 0 by vsftpd"),
    pytest.param(b"REST 1000000000000000", id="16 digits"),
    pytest.param(b"REST 1000000000000000000", id="19 digits within 64 bits"),
    pytest.param(b"REST 000000000000000000001200", id="24 digits"),
]
UNREADABLE = [p if len(p.values) == 2 else pytest.param(*p.values, (), id=p.id)
              for p in UNREADABLE]
UNKNOWN = b": the server took a REST whose offset is not plain digits.\r\n"


@pytest.mark.parametrize("command, warned", UNREADABLE)
def test_unreadable_rest_fails_the_download(velk, command, warned):
    velk.write("f", PARTIAL)
    script = [HI, line(), pasv(), line(), send(b"350 ok\r\n"), line(), send(b"150 go\r\n")]
    r = velk.session(script, ["PASV", "-f", command, "RETR f", "QUIT"])
    r.check(greeted() + PASV_OK + announced(b"-", b"f") + sending(command) + reply(b"350 ok") +
            sending(b"RETR f") + reply(b"150 go") + b"Cannot resume into f" + UNKNOWN +
            tail(13, data_open=True), 13, b"PASV\r\n" + command + b"\r\nRETR f\r\n")
    assert velk.read("f") == PARTIAL


@pytest.mark.parametrize("command, warned", UNREADABLE)
def test_unreadable_rest_fails_the_upload(velk, command, warned):
    # Told before the STOR goes: a server that read the offset as 0 would empty its copy.
    velk.write("f", SERVER_FILE)
    script = [HI, line(), pasv(), line(), send(b"350 ok\r\n"), accept(), drecv(reset_ok=True)]
    r = velk.session(script, ["PASV", "+f", command, "STOR f", "QUIT"])
    r.check(greeted() + PASV_OK + announced(b"+", b"f") + sending(command) + reply(b"350 ok") +
            b"Cannot resume from f" + UNKNOWN + tail(16, data_open=True), 16,
            b"PASV\r\n" + command + b"\r\n", slips(command, None, *warned))
    assert r.uploads == [b""] and r.server.data_ends == ["reset"]


# local files before (name: bytes, or make_dir), announcement, REST offset, console after the
# 150, exit code
DOWNLOAD_REFUSALS = [
    pytest.param({}, "-f", b"1200", b"Cannot resume into f: No such file or directory.\r\n", 13,
                 id="missing local file"),
    pytest.param({}, "-nodir/f", b"1200",
                 b"Cannot resume into nodir/f: No such file or directory.\r\n", 13,
                 id="missing directory"),
    pytest.param({"f": SERVER_FILE[:1199]}, "-f", b"1200",
                 b"Cannot resume into f: it holds 1199 bytes, fewer than 1200.\r\n", 13,
                 id="one byte shorter than the offset"),
    pytest.param({"f": b""}, "-f", b"1",
                 b"Cannot resume into f: it holds 0 bytes, fewer than 1.\r\n", 13,
                 id="empty local file"),
    pytest.param({"f": PARTIAL}, "-f", TOO_LARGE,
                 b"Cannot resume into f: the server took a REST whose offset is not plain "
                 b"digits.\r\n", 13, id="offset too large to hold"),
    pytest.param({"f": PARTIAL}, "-f", b"999999999999999",
                 b"Cannot resume into f: it holds 1750 bytes, fewer than 999999999999999.\r\n",
                 13, id="15 digits are still an offset"),
    pytest.param({"d": make_dir}, "-d", b"1200",
                 b"Cannot resume into d: not a regular file.\r\n", 13, id="directory"),
    pytest.param({"p": make_fifo}, "-p", b"1200",
                 b"Cannot resume into p: not a regular file.\r\n", 13, id="FIFO with no reader"),
    pytest.param({}, "-/dev/null", b"1200",
                 b"Cannot resume into /dev/null: not a regular file.\r\n", 13,
                 id="character device"),
]


@pytest.mark.parametrize("files, announce, offset, failed, code", DOWNLOAD_REFUSALS)
def test_resumed_download_refused(velk, files, announce, offset, failed, code):
    for name, content in files.items():
        if callable(content):
            content(velk, name)
        else:
            velk.write(name, content)
    before = {n: velk.read(n) for n, c in files.items() if not callable(c)}
    # the server is ready to send; nothing is read from the data connection
    script = [HI, line(), pasv(), line(), send(b"350 ok\r\n"), line(), send(b"150 go\r\n")]
    r = velk.session(script, ["PASV", announce, b"REST " + offset, "RETR f", "QUIT"])
    r.check(greeted() + PASV_OK + announced(b"-", announce[1:].encode()) +
            sending(b"REST " + offset) + reply(b"350 ok") + sending(b"RETR f") +
            reply(b"150 go") + failed + tail(code, data_open=True), code,
            b"PASV\r\nREST " + offset + b"\r\nRETR f\r\n")
    # nothing written: an existing file keeps every byte, a missing one stays missing
    assert {n: velk.read(n) for n in before} == before
    if not files and not announce.startswith("-/dev/"):
        assert not os.path.exists(velk.path(announce[1:]))


# local files before (name: bytes, or make_dir), announcement, REST offset, console after the
# 350, standard error
UPLOAD_REFUSALS = [
    pytest.param({}, "+f", b"1200", b"error opening file f.\r\n", cannot(b"open", b"f"),
                 id="missing local file"),
    pytest.param({"f": SERVER_FILE[:1199]}, "+f", b"1200",
                 b"Cannot resume from f: it holds 1199 bytes, fewer than 1200.\r\n", b"",
                 id="one byte shorter than the offset"),
    pytest.param({"f": b""}, "+f", b"1",
                 b"Cannot resume from f: it holds 0 bytes, fewer than 1.\r\n", b"",
                 id="empty local file"),
    pytest.param({"f": SERVER_FILE}, "+f", TOO_LARGE,
                 b"Cannot resume from f: the server took a REST whose offset is not plain "
                 b"digits.\r\n", b"", id="offset too large to hold"),
    pytest.param({"f": SERVER_FILE}, "+f", b"999999999999999",
                 b"Cannot resume from f: it holds 3000 bytes, fewer than 999999999999999.\r\n",
                 b"", id="15 digits are still an offset"),
    pytest.param({"d": make_dir}, "+d", b"1200",
                 b"Cannot resume from d: not a regular file.\r\n", b"", id="directory"),
    pytest.param({"p": make_fifo}, "+p", b"1200",
                 b"Cannot resume from p: not a regular file.\r\n", b"",
                 id="FIFO with no writer"),
    pytest.param({}, "+/dev/zero", b"1200",
                 b"Cannot resume from /dev/zero: not a regular file.\r\n", b"",
                 id="character device"),
]


@pytest.mark.parametrize("files, announce, offset, failed, err", UPLOAD_REFUSALS)
def test_resumed_upload_refused(velk, files, announce, offset, failed, err):
    for name, content in files.items():
        if callable(content):
            content(velk, name)
        else:
            velk.write(name, content)
    # The STOR is never sent, where the server would truncate its copy (or take it from the
    # wrong byte); what it reads on the data connection: no byte, and a reset rather than an
    # end, which would store its file as a finished upload.
    script = [HI, line(), pasv(), line(), send(b"350 ok\r\n"), accept(), drecv(reset_ok=True)]
    r = velk.session(script, ["PASV", announce, b"REST " + offset, "STOR f", "QUIT"])
    r.check(greeted() + PASV_OK + announced(b"+", announce[1:].encode()) +
            sending(b"REST " + offset) + reply(b"350 ok") + failed + tail(16, data_open=True), 16,
            b"PASV\r\nREST " + offset + b"\r\n", err)
    assert r.uploads == [b""]
    assert r.server.data_ends == ["reset"]


# --- a first part cut by a failed run -----------------------------------------------------------

def test_download_cut_by_a_time_out_then_resumed(velk):
    # The first run stalls after 2500 bytes: its time-out leaves every byte read, the short
    # chunk's too (no mark for it: its chunk never ended).
    velk.write("f", b"earlier contents")
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              dsend(SERVER_FILE[:2500])]
    r = velk.session(script, ["PASV", "-f", "RETR f", "QUIT"], timeout="1")
    r.check(greeted(b"1") + PASV_OK + announced(b"-", b"f") + sending(b"RETR f") +
            reply(b"150 go") + b"Writing to f...#1000#1000\r\nSelect timeout\r\n"
            b"error reading from data socket\r\n" + DOWNLOAD_DONE + tail(14), 14,
            b"PASV\r\nRETR f\r\n")
    kept = len(velk.read("f"))
    assert velk.read("f") == SERVER_FILE[:kept] and kept == 2500

    # the second run asks for the rest
    dsteps, dout = download(b"f", kept, SERVER_FILE[kept:])
    r = velk.session([HI, line(), pasv(), line(), send(b"350 ok\r\n")] + dsteps,
                     ["PASV", "-f", "REST %d" % kept, "RETR f"])
    r.check(greeted() + PASV_OK + announced(b"-", b"f") + sending(b"REST %d" % kept) +
            reply(b"350 ok") + dout + tail(0), 0, b"PASV\r\nREST %d\r\nRETR f\r\n" % kept)
    assert velk.read("f") == SERVER_FILE


def test_resumed_download_cut_by_a_reset_keeps_every_byte_read(velk):
    # Resumed at 12345, the server sends 1536 bytes and resets: all of them land after the
    # offset, so that the next resume starts at 13881.
    whole = data(20000, 56)
    velk.write("f", whole[:12345])
    script = [HI, line(), send(b"350 ok\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
              accept(), dsend(whole[12345:13881]), dreset()]
    r = velk.session(script, ["REST 12345", "PASV", "-f", "RETR f", "QUIT"], timeout="1")
    r.check(greeted(b"1") + sending(b"REST 12345") + reply(b"350 ok") + PASV_OK +
            announced(b"-", b"f") + sending(b"RETR f") + reply(b"150 go") + resuming(12345) +
            b"Writing to f...#1000error reading from data socket\r\n" + DOWNLOAD_DONE + tail(14),
            14, b"REST 12345\r\nPASV\r\nRETR f\r\n")
    assert velk.read("f") == whole[:13881]


# --- under TLS ----------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return session_certs(tmp_path_factory)


@pytest.fixture
def tls(velk, certs, tmp_path_factory):
    return Tls(velk, certs, str(tmp_path_factory.mktemp("no-ca-dir")))


PROTECTED = b"Data connection protected: TLSv1.3, session reused.\r\n"


def test_protected_transfers_resumed(tls):
    """The resume line comes after the data connection's protection line, in both ways."""
    tls.velk.write("d", PARTIAL)
    tls.velk.write("u", SERVER_FILE)
    ctx = tls.context()
    script = ([HI] + auth(ctx) + talk(b"200 prot\r\n") +
              [line(), pasv(), line(), send(b"350 ok\r\n"), line(), send(b"150 go\r\n"),
               accept(), dstarttls(ctx), dsend(SERVER_FILE[1200:]), dclose(),
               send(b"226 done\r\n"),
               line(), pasv(), line(), send(b"350 ok\r\n"), line(), send(b"150 go\r\n"),
               accept(), dstarttls(ctx), drecv(), send(b"226 done\r\n")])
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", "-d", "REST 1200", "RETR d",
                             "PASV", "+u", "REST 2500", "STOR u"])
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            PASV_OK + announced(b"-", b"d") + sending(b"REST 1200") + reply(b"350 ok") +
            sending(b"RETR d") + reply(b"150 go") + PROTECTED + resuming(1200) +
            b"Writing to d..." + marks(1800) + DOWNLOAD_DONE + reply(b"226 done") +
            PASV_OK + announced(b"+", b"u") + sending(b"REST 2500") + reply(b"350 ok") +
            sending(b"STOR u") + reply(b"150 go") + PROTECTED + resuming(2500) +
            b"Reading from u..." + marks(500) + UPLOAD_DONE + reply(b"226 done") + tail(0), 0,
            b"AUTH TLS\r\nPROT P\r\nPASV\r\nREST 1200\r\nRETR d\r\nPASV\r\nREST 2500\r\n"
            b"STOR u\r\n")
    assert tls.velk.read("d") == SERVER_FILE
    assert r.uploads == [SERVER_FILE[2500:]]
    assert r.server.data_ends == ["close_notify"]
