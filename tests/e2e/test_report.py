"""The run report (VELKFTP_REPORT) read back by a strict JSON reader, the quiet marks
(VELKFTP_MARKS) and the progress line on a terminal.

The report is what a wrapper decides from: every line must be whole JSON whatever the server
sends, its end line must name what ended the run and nothing else, and the transcript on
standard output must stay as it was.
"""

import contextlib
import datetime
import hashlib
import os
import random
import re
import signal
import stat
import subprocess
import threading

import pytest

from common import (BIN, HANG_BOUND, HI, LAST_RUN, PASV_OK, Fifo, confinement, data, greeted,
                    loopback_only, marks, run_binary)
from fakeftp import head as fakeftp_head
from fakeftp import (BANNER, DOWNLOAD_DONE, UPLOAD_DONE, FakeFTP, accept, call, dclose, dreset,
                     drecv, dsend, line, pasv, reply, send, sending, shown, sleep, subst, tail)
from reportlib import (Listener, raw_terminal, read_report, run_with_terminal, session, settings,
                       text_fields, without_times)
from test_lifecycle import Background, default_signals, stopped
from test_resume import announced, download, talked, upload

SECRET = b"Kp4-s3cr3t"


def sha(b):
    """Return the SHA-256 of `b` in hex, as the report writes it."""
    return hashlib.sha256(b).hexdigest()


def pasv_line(run):
    """Return the report's text of the default 227 reply of `run`'s server."""
    return run.fill(b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).").decode()


def command(cmd, code, text):
    """Return a command object of the report, less its seconds."""
    return {"event": "command", "command": cmd, "code": code, "text": text}


def transfer(direction, local, cmd, payload, offset=0, status=0, code=226):
    """Return a clear transfer object of the report that moved `payload`: by default whole, and
    closed by a 226. An upload counts what the data connection took (`sent`), a download what
    it wrote to the local file (`bytes`)."""
    return {"event": "transfer", "direction": direction, "local": local, "command": cmd,
            "offset": offset, "sent" if direction == "upload" else "bytes": len(payload),
            "protected": False, "protocol": None,
            "resumed": False, "sha256": sha(payload), "status": status, "code": code}


def end(status, name, cls, reply=220, text="220 hi", cmd=None, code=None):
    """Return the end object of the report, less its time: the status, its name and class, the
    last final reply (by default the greeting of HI), and the code of the reply that ended the
    run when one did."""
    o = {"event": "end", "status": status, "name": name, "class": cls, "reply": reply,
         "text": text, "command": cmd}
    if code is not None:
        o["code"] = code
    return o


def start(run):
    """Return the start object of the report of `run`, less its time."""
    return {"event": "start", "version": "1.0", "address": "127.0.0.1",
            "port": run.server.cport, "timeout": 5, "sandbox": confinement()}


# --- a whole session ------------------------------------------------------------------------------

def test_report_of_a_session_with_transfers_both_ways_and_a_refusal(velk):
    down, up = data(3000, 51), data(2500, 52)
    velk.write("up.bin", up)
    login, login_out, login_sent = talked([(b"USER u", b"331 pw"),
                                           (b"PASS " + SECRET, b"230 in"),
                                           (b"TYPE I", b"200 binary")])
    d_steps, d_out = download(b"down.bin", 0, down)
    u_steps, u_out = upload(b"up.bin", 0, len(up))
    script = ([HI] + login + [line(), pasv()] + d_steps + [line(), pasv()] + u_steps +
              [line(), send(b"550 No such directory.\r\n")])
    report = velk.path("run.jsonl")
    r = session(velk, script, ["USER u", b"PASS " + SECRET, "TYPE I", "PASV", "-down.bin",
                               "RETR down.bin", "PASV", "+up.bin", "STOR up.bin", "CWD nosuch",
                               "QUIT"], settings(VELKFTP_REPORT=report))
    # the transcript is the one a run without a report prints
    r.check(greeted() + login_out.replace(SECRET, b"********") + PASV_OK +
            announced(b"-", b"down.bin") + d_out + PASV_OK + announced(b"+", b"up.bin") + u_out +
            sending(b"CWD nosuch") + reply(b"550 No such directory.") + tail(5), 5,
            login_sent + b"PASV\r\nRETR down.bin\r\nPASV\r\nSTOR up.bin\r\nCWD nosuch\r\n")
    assert r.err == b""
    assert r.uploads == [up] and velk.read("down.bin") == down
    objects = read_report(report)
    assert without_times(objects) == [
        start(r),
        command("USER u", 331, "331 pw"),
        command("PASS ****", 230, "230 in"),
        command("TYPE I", 200, "200 binary"),
        command("PASV", 227, pasv_line(r)),
        transfer("download", "down.bin", "RETR down.bin", down),
        command("RETR down.bin", 226, "226 done"),
        command("PASV", 227, pasv_line(r)),
        transfer("upload", "up.bin", "STOR up.bin", up),
        command("STOR up.bin", 226, "226 done"),
        command("CWD nosuch", 550, "550 No such directory."),
        end(5, "reply-refused", "person", 550, "550 No such directory.", "CWD nosuch", 550),
    ]
    # local time with its offset from UTC, ISO 8601: the moment of this run
    began = datetime.datetime.strptime(objects[0]["time"], "%Y-%m-%dT%H:%M:%S%z")
    assert abs(datetime.datetime.now(datetime.timezone.utc) - began).total_seconds() < 60
    for o in objects:
        if "seconds" in o:
            assert isinstance(o["seconds"], float) and 0 <= o["seconds"] <= o["t"], o
    with open(report, "rb") as f:
        assert SECRET not in f.read()


# The forms of PASS the console masks; the report must mask them the same way.
PASSWORDS = [
    pytest.param(b"PASS " + SECRET, "PASS ****", id="PASS"),
    pytest.param(b"pass " + SECRET, "pass ****", id="lower case"),
    pytest.param(b"PASS two words " + SECRET, "PASS ****", id="spaces in the password"),
    pytest.param(b"PASS\t" + SECRET, "PASS\t****", id="a TAB after the verb"),
    pytest.param(b"  PASS " + SECRET, "  PASS ****", id="blanks before the verb"),
    pytest.param(b"ACCT " + SECRET, "ACCT ****", id="ACCT"),
]


@pytest.mark.parametrize("arg, shown_as", PASSWORDS)
def test_report_masks_the_password(velk, arg, shown_as):
    report = velk.path("run.jsonl")
    r = session(velk, [HI, line(), send(b"230 in\r\n")], [arg], settings(VELKFTP_REPORT=report))
    assert r.code == 0 and r.sent == arg + b"\r\n"
    assert without_times(read_report(report))[1:] == [
        command(shown_as, 230, "230 in"), end(0, "ok", "success", 230, "230 in", shown_as)]
    with open(report, "rb") as f:
        assert SECRET not in f.read()


# the transfer resumed, and the REST offset: the report names the offset and hashes what moved
RESUMED = [
    pytest.param("download", 1200, id="download from byte 1200"),
    pytest.param("upload", 1200, id="upload from byte 1200"),
    pytest.param("upload", 3000, id="upload from the end: nothing moves"),
]


@pytest.mark.parametrize("direction, offset", RESUMED)
def test_resumed_transfer_reports_the_bytes_it_moved(velk, direction, offset):
    whole = data(3000, 53)
    report = velk.path("run.jsonl")
    if direction == "download":
        velk.write("f", whole[:offset])
        steps, out = download(b"f", offset, whole[offset:])
        args, cmd = ["-f", "RETR f"], b"RETR f"
    else:
        velk.write("f", whole)
        steps, out = upload(b"f", offset, len(whole) - offset)
        args, cmd = ["+f", "STOR f"], b"STOR f"
    r = session(velk, [HI, line(), send(b"200 I\r\n"), line(), send(b"350 ok\r\n"), line(),
                       pasv()] + steps,
                ["TYPE I", "REST %d" % offset, "PASV"] + args, settings(VELKFTP_REPORT=report))
    r.check(greeted() + sending(b"TYPE I") + reply(b"200 I") + sending(b"REST %d" % offset) +
            reply(b"350 ok") + PASV_OK + announced(args[0][:1].encode(), b"f") + out + tail(0), 0)
    moved = whole[offset:]
    got = [o for o in without_times(read_report(report)) if o["event"] == "transfer"]
    assert got == [transfer(direction, "f", cmd.decode(), moved, offset)]
    if direction == "download":
        assert velk.read("f") == whole
    else:
        assert r.uploads == [moved]


# The report's counts are what landed: a download's bytes written to the local file (with their
# SHA-256), an upload's bytes the data connection took. Arguments, the server's steps after the
# PASV, what the console shows after the transfer's start, the status, the bytes counted.
CUT = [
    pytest.param(["-/dev/full", "RETR f"],
                 [line(), send(b"150 go\r\n"), accept(), dsend(b"0123456789"), dclose()],
                 b"#10error writing to local datafile\r\n" + DOWNLOAD_DONE, 15, b"",
                 id="download into a full device: nothing written"),
    pytest.param(["-f", "RETR f"],
                 [line(), send(b"150 go\r\n"), accept(), dsend(data(1500, 54)), dreset()],
                 b"#1000error reading from data socket\r\n" + DOWNLOAD_DONE, 14, data(1500, 54),
                 id="download reset within a chunk: every byte read"),
    pytest.param(["+f", "STOR f"], [accept(), dreset(), line(), send(b"150 go\r\n")],
                 b"#1000Error writing to data socket!" + UPLOAD_DONE, 19, b"",
                 id="upload reset before its 150: nothing sent"),
]


@pytest.mark.parametrize("args, steps, out, status, landed", CUT)
def test_cut_transfer_reports_the_bytes_that_landed(velk, args, steps, out, status, landed):
    velk.write("f", data(3000, 55))
    report = velk.path("run.jsonl")
    r = session(velk, [HI, line(), pasv()] + steps, ["PASV"] + args,
                settings(VELKFTP_REPORT=report), timeout="1")
    upload = args[0][0] == "+"
    start = (b"Next transfer will %s filename:%s.\r\n" %
             (b"send" if upload else b"recieve", args[0][1:].encode()) +
             sending(args[1].encode()) + reply(b"150 go") +
             (b"Reading from " if upload else b"Writing to ") + args[0][1:].encode() + b"...")
    r.check(greeted(b"1") + PASV_OK + start + out + tail(status), status)
    got = [o for o in without_times(read_report(report)) if o["event"] == "transfer"]
    assert len(got) == 1
    assert got[0]["sent" if upload else "bytes"] == len(landed)
    assert ("bytes" if upload else "sent") not in got[0]
    assert got[0]["sha256"] == sha(landed) and got[0]["status"] == status
    if args[0] == "-f":
        assert velk.read("f") == landed


# --- the end line names what ended the run ----------------------------------------------------

# Runs ending with a status that no reply gave, after commands whose replies were fine: the end
# line must not name the command before. Arguments, command files to write, the console after
# the greeting's pass, the status.
NO_REPLY_ENDED = [
    pytest.param(["NOOP", "PASV", "STOR f"], {},
                 sending(b"NOOP") + reply(b"200 ok") + PASV_OK +
                 b"Copy direction and filename not specified!\r\n", 7, id="7: STOR not sent"),
    pytest.param(["NOOP", "PASV", "-f", "STOR f"], {},
                 sending(b"NOOP") + reply(b"200 ok") + PASV_OK + announced(b"-", b"f") +
                 b"Transfer command STOR goes the other way from the announced transfer (-f).\r\n",
                 28, id="28: the other way"),
    pytest.param(["NOOP", "PASV", "+nosuch", "STOR f"], {},
                 sending(b"NOOP") + reply(b"200 ok") + PASV_OK + announced(b"+", b"nosuch") +
                 b"error opening file nosuch.\r\n", 16, id="16: no local file"),
    pytest.param(["NOOP", "-abcdefghijklm"], {},
                 sending(b"NOOP") + reply(b"200 ok") + b"Filename must be 12 chars or less.\r\n",
                 22, id="22: a long name"),
    pytest.param(["NOOP", "!c"], {"c": b"A" * 129 + b"\n"},
                 sending(b"NOOP") + reply(b"200 ok") + b"Reading commands from file c...\r\n"
                 b"Line 1 of command file c is longer than 128 characters.\r\n", 23,
                 id="23: a long line"),
    pytest.param(["NOOP", "!nosuch"], {},
                 sending(b"NOOP") + reply(b"200 ok") + b"Reading commands from file nosuch...\r\n"
                 b"Error opening local command file.\r\n", 23, id="23: no command file"),
]


@pytest.mark.parametrize("args, files, after, status", NO_REPLY_ENDED)
def test_end_line_names_no_command_when_no_reply_ended_the_run(velk, args, files, after,
                                                               status):
    for name, content in files.items():
        velk.write(name, content)
    report = velk.path("run.jsonl")
    steps = [HI, line(), send(b"200 ok\r\n")] + ([line(), pasv()] if "PASV" in args else [])
    r = session(velk, steps, args, settings(VELKFTP_REPORT=report))
    sent = b"".join(a.encode() + b"\r\n" for a in args if a in ("NOOP", "PASV"))
    r.check(greeted() + after + tail(status, data_open="PASV" in args), status, sent)
    names = {7: "no-direction", 16: "local-open", 22: "name-too-long", 23: "command-file",
             28: "wrong-way"}
    # the last final reply is the one that came, with no code of a reply that ended the run
    last = (227, pasv_line(r), "PASV") if "PASV" in args else (200, "200 ok", "NOOP")
    assert without_times(read_report(report))[-1] == end(status, names[status], "person", *last)


# Runs that a reply ended: the end line names the command and the code. A 1yz is no final
# reply: the end line never names one.
REPLY_ENDED = [
    pytest.param(["USER u"], [line(), send(b"530 Login incorrect.\r\n")],
                 sending(b"USER u") + reply(b"530 Login incorrect."), 5, "reply-refused",
                 "person", "USER u", 530, "530 Login incorrect.", id="530"),
    pytest.param(["NOOP"], [line(), send(b"421 Too many users.\r\n")],
                 sending(b"NOOP") + reply(b"421 Too many users."), 5, "reply-refused", "retry",
                 "NOOP", 421, "421 Too many users.", id="421"),
    pytest.param(["ACCT"], [line(), send(b"332 Need account.\r\n")],
                 sending(b"ACCT") + reply(b"332 Need account."), 6, "reply-332", "person", "ACCT",
                 332, "332 Need account.", id="332"),
]


@pytest.mark.parametrize("args, steps, after, status, name, cls, cmd, code, text", REPLY_ENDED)
def test_end_line_names_the_command_whose_reply_ended_the_run(velk, args, steps, after, status,
                                                              name, cls, cmd, code, text):
    report = velk.path("run.jsonl")
    r = session(velk, [HI] + steps, args, settings(VELKFTP_REPORT=report))
    r.check(greeted() + after + tail(status), status)
    assert without_times(read_report(report))[-1] == end(status, name, cls, code, text, cmd, code)


# Runs that end before or without a final reply to the command: the end line carries the last
# final reply that came (the greeting too), never a 1yz. The greeting, the arguments, the
# server's steps after the greeting, the console after the greeting's lines, the status, the
# end line's name, class, reply and command, and the code of the reply that ended the run.
GREETING_OR_1YZ = [
    pytest.param(b"421 Too many users, try later.", [], [],
                 b"Failed to get FTP connect message!\r\n", 5, "reply-refused", "retry", 421,
                 "421 Too many users, try later.", None, 421, id="a 421 greeting"),
    pytest.param(b"530 Not allowed from your address.", [], [],
                 b"Failed to get FTP connect message!\r\n", 5, "reply-refused", "person", 530,
                 "530 Not allowed from your address.", None, 530, id="a 530 greeting"),
    pytest.param(b"220 hi", ["RETR f"], [line(), send(b"150 go\r\n")],
                 sending(b"RETR f") + reply(b"150 go") +
                 b"Copy direction and filename not specified!\r\n", 7, "no-direction", "person",
                 220, "220 hi", None, None, id="150 with nothing announced"),
]


@pytest.mark.parametrize("greeting, args, steps, after, status, name, cls, last, text, cmd, code",
                         GREETING_OR_1YZ)
def test_end_line_carries_the_last_final_reply(velk, greeting, args, steps, after, status, name,
                                               cls, last, text, cmd, code):
    report = velk.path("run.jsonl")
    r = session(velk, [send(greeting + b"\r\n")] + steps, args, settings(VELKFTP_REPORT=report))
    greets = greeted() if args else fakeftp_head() + reply(greeting)
    r.check(greets + after + tail(status), status)
    assert without_times(read_report(report))[-1] == end(status, name, cls, last, text, cmd, code)


# --- hostile texts --------------------------------------------------------------------------------

# What follows "550 " in the reply line; the reader keeps 79 bytes of a line, so each fits.
HOSTILE = [
    pytest.param(bytes(b for b in range(1, 32) if b not in (10, 13)) + b"\x7f",
                 id="control bytes and DEL"),
    pytest.param(bytes(range(0x80, 0xc0)), id="bytes 0x80 to 0xbf"),
    pytest.param(bytes(range(0xc0, 0x100)), id="bytes 0xc0 to 0xff"),
    pytest.param(b"\xc3\x28 \xa0\xa1 \xe2\x28\xa1 \xf0\x28\x8c\xbc \xed\xa0\x80 \xc0\xaf \xff\xfe",
                 id="invalid UTF-8"),
    pytest.param("caf\u00e9 \u2603 \U0001f600 M\u00fcller".encode(), id="valid UTF-8"),
    pytest.param(b'say "hi" \\ \\" \\\\u0041 \\n / "', id="quotes and backslashes"),
    pytest.param(b'x","code":200},{"event":"end","status":0}', id="a line that closes the object"),
    pytest.param(b"\x1b[2J\x1b]0;owned\x07\x9b1m", id="terminal escapes"),
    pytest.param(b"a\x00b\x00", id="NUL bytes"),
]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_reply_text_stays_valid_json(velk, text):
    report = velk.path("run.jsonl")
    raw = b"550 " + text
    r = session(velk, [HI, line(), send(raw + b"\r\n")], ["NOOP"],
                settings(VELKFTP_REPORT=report))
    r.check(greeted() + sending(b"NOOP") + reply(shown(raw)) + tail(5), 5, b"NOOP\r\n")
    objects = read_report(report)
    # UTF-8 as it is; a byte that begins no character as U+FFFD, with the bytes in text_hex
    assert without_times(objects)[1:] == [
        dict(command("NOOP", 550, None), **text_fields("text", raw)),
        dict(end(5, "reply-refused", "person", 550, None, "NOOP", 550), **text_fields("text", raw))]
    with open(report, "rb") as f:
        lines = f.read().split(b"\n")
    # control bytes and DEL escaped as \u00XX: no shorter escape, no raw byte
    for b in set(raw):
        if b < 32 or b == 127:
            assert b"\\u00%02x" % b in lines[1], (b, lines[1])


def generated_texts(n, seed=61):
    """Return n reply texts of bytes that UTF-8 may or may not read: whole characters of every
    length, stray and cut sequences, overlong forms, surrogates and bytes past U+10FFFF."""
    rnd = random.Random(seed)
    pieces = [lambda: bytes([rnd.randrange(32, 127)]),
              lambda: chr(rnd.randrange(0x80, 0x800)).encode(),
              lambda: chr(rnd.choice([rnd.randrange(0x800, 0xd800),
                                      rnd.randrange(0xe000, 0x10000)])).encode(),
              lambda: chr(rnd.randrange(0x10000, 0x110000)).encode(),
              lambda: bytes([rnd.randrange(0x80, 0x100)]),
              lambda: chr(rnd.randrange(0x800, 0x110000)).encode("utf-8", "surrogatepass")[:-1],
              lambda: rnd.choice([b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80",
                                  b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80"])]
    return [b"".join(rnd.choice(pieces)() for _ in range(rnd.randrange(1, 12)))
            for _ in range(n)]


def test_reply_texts_read_back_as_utf8_reads_them(velk):
    # Many texts in one run: each command line's text is what Python's UTF-8 decoder makes of
    # the reply line, U+FFFD for each bad run, and text_hex holds the line's bytes when it is
    # not UTF-8.
    texts = generated_texts(150)
    raws = [b"200 " + t for t in texts]
    valid = [t.decode("utf-8", "replace").encode() == t for t in texts]
    assert 10 < valid.count(True) < len(texts) - 10, "the texts must be of both kinds"
    steps = [HI] + [s for raw in raws for s in (line(), send(raw + b"\r\n"))]
    report = velk.path("run.jsonl")
    r = session(velk, steps, ["NOOP"] * len(raws), settings(VELKFTP_REPORT=report))
    assert r.code == 0, r.out[-300:]
    got = [o for o in without_times(read_report(report)) if o["event"] == "command"]
    assert got == [dict(command("NOOP", 200, None), **text_fields("text", raw)) for raw in raws]


# Local names a script may hold with VELKFTP_LONG_NAMES: as long as a path may be,
# and with any byte a name may have.
LOCAL_NAMES = [
    pytest.param(b"./" * 2040 + b"f", id="4081 characters"),
    pytest.param(b"./" * 400 + b"\x01\"\\\x7f\xe9\xff", id="802 characters, bytes to escape"),
]


@pytest.mark.parametrize("name", LOCAL_NAMES)
def test_long_local_name_stays_valid_json(velk, name):
    payload = data(1500, 54)
    report = velk.path("run.jsonl")
    steps, out = download(b"x", 0, payload)
    r = session(velk, [HI, line(), send(b"200 I\r\n"), line(), pasv()] + steps,
                ["TYPE I", "PASV", b"-" + name, "RETR x"],
                settings(VELKFTP_REPORT=report, VELKFTP_LONG_NAMES="1"))
    assert r.code == 0, r.out[-300:]
    got = [o for o in without_times(read_report(report)) if o["event"] == "transfer"]
    want = dict(transfer("download", None, "RETR x", payload), **text_fields("local", name))
    assert got == [want]
    # longer than a path may be once the test's directory is before it: opened from there
    where = os.open(velk.cwd, os.O_RDONLY)
    try:
        with open(name, "rb", opener=lambda p, flags: os.open(p, flags, dir_fd=where)) as f:
            assert f.read() == payload
    finally:
        os.close(where)


def test_long_address_stays_valid_json(velk):
    # A name no resolver can find; in a network of the loopback device alone nothing of it
    # leaves the machine. The start line is written before the name is looked up.
    address = "a" * 63 + "." + "b" * 900 + ".invalid"
    report = velk.path("run.jsonl")
    _, code = loopback_only(lambda: run_binary([address, "21", "5", "NOOP"], velk.cwd,
                                               env=settings(VELKFTP_REPORT=report)))
    assert code == 2
    objects = read_report(report)
    assert [o["event"] for o in objects] == ["start", "end"]
    assert objects[0]["address"] == address
    assert without_times(objects)[1] == end(2, "control-connect", "retry", None, None)


# --- a run stopped by a signal --------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_report_of_a_run_stopped_during_an_upload_ends_with_the_signal(velk, sig):
    # The FIFO stays open after 3000 bytes: the client waits inside the upload for more.
    payload = data(3000, 55)
    fifo = Fifo(velk.path("cut.bin"))
    report = velk.path("run.jsonl")
    script = [HI, line(), send(b"200 I\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
              accept(), fifo.write(payload), drecv(reset_ok=True)]
    start_out = (greeted(b"20") + sending(b"TYPE I") + reply(b"200 I") + PASV_OK +
                 announced(b"+", b"cut.bin") + sending(b"STOR cut.bin") + reply(b"150 go") +
                 b"Reading from cut.bin..." + marks(3000))
    try:
        with Background(velk, script, ["TYPE I", "PASV", "+cut.bin", "STOR cut.bin"],
                        env=settings(VELKFTP_REPORT=report)) as run:
            run.wait_log(start_out)
            code = run.stop(sig)
    finally:
        if fifo.fd is not None:
            os.close(fifo.fd)
    assert code == -sig
    assert run.logged() == run.fill(start_out + stopped(sig))
    assert run.err == b""
    assert run.server.data_ends == ["reset"]
    objects = read_report(report)
    assert [o["event"] for o in objects] == ["start", "command", "command", "end"]
    assert without_times(objects)[-1] == {"event": "end", "status": None, "name": "signal",
                                          "signal": signal.Signals(sig).name,
                                          "class": "retry"}


# --- the report's file ----------------------------------------------------------------------------

@pytest.mark.parametrize("before", [None, 0o644, 0o666, 0o400], ids=lambda m: (
    "no file before" if m is None else "a file of mode %o before" % m))
def test_report_is_private_and_truncated(velk, before):
    report = velk.path("run.jsonl")
    if before is not None:
        with open(report, "wb") as f:
            f.write(b'{"event":"old"}\n' * 500)
        os.chmod(report, before)
    old = os.umask(0)  # the mode must not depend on the caller's umask
    try:
        r = session(velk, [HI, line(), send(b"200 ok\r\n")], ["NOOP"],
                    settings(VELKFTP_REPORT=report))
    finally:
        os.umask(old)
    if before == 0o400 and os.geteuid() != 0:
        # a file its owner cannot write is no report: 29 before anything is sent
        assert r.code == 29 and r.sent == b""
        return
    r.check(greeted() + sending(b"NOOP") + reply(b"200 ok") + tail(0), 0, b"NOOP\r\n")
    assert stat.S_IMODE(os.stat(report).st_mode) == 0o600
    assert [o["event"] for o in read_report(report)] == ["start", "command", "end"]


# What stands at the report's path, and the reason standard error gives for 29.
UNUSABLE = [
    pytest.param("link to a file", "it is a symbolic link", id="link to a file"),
    pytest.param("dangling link", "it is a symbolic link", id="dangling link"),
    pytest.param("missing directory", "No such file or directory", id="missing directory"),
    pytest.param("directory", "Is a directory", id="a directory"),
    # a FIFO's open would wait for a reader, and a device is no report
    pytest.param("fifo", "not a regular file", id="a FIFO"),
    # another user's file would let that user read the report; a hard link's target would be
    # overwritten
    pytest.param("other user", "it belongs to another user", id="a file of another user",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to chown")),
    pytest.param("hard link", "it has more than one link", id="a hard link"),
]


@pytest.mark.parametrize("what, reason", UNUSABLE)
def test_unusable_report_path_gives_29_and_sends_nothing(velk, what, reason):
    target = velk.path("target")
    report = velk.path("run.jsonl")
    if what == "link to a file":
        with open(target, "wb") as f:
            f.write(b"keep me\n")
        os.chmod(target, 0o644)
        os.symlink(target, report)
    elif what == "dangling link":
        os.symlink(target, report)
    elif what == "missing directory":
        report = velk.path("nodir/run.jsonl")
    elif what == "fifo":
        os.mkfifo(report, 0o644)
    elif what == "other user":
        with open(report, "wb") as f:
            f.write(b"keep me\n")
        os.chmod(report, 0o666)
        os.chown(report, 65534, 65534)
    elif what == "hard link":
        with open(target, "wb") as f:
            f.write(b"keep me\n")
        os.chmod(target, 0o644)
        os.link(target, report)
    else:
        os.mkdir(report)
    listener = Listener()
    try:
        out, code = run_binary(["127.0.0.1", str(listener.port), "5", "USER u", "NOOP"],
                               velk.cwd, env=settings(VELKFTP_REPORT=report))
        err = LAST_RUN["stderr"]
        assert not listener.connected(), "a run whose report cannot be made connected"
    finally:
        listener.close()
    assert code == 29
    assert out == (BANNER + b"IP=[127.0.0.1], PORT=[%d] TIMEOUT=[5]\r\n" % listener.port)
    assert err == b"velkftp: cannot create the run report [%s]: %s\n" % (report.encode(),
                                                                         reason.encode())
    if what in ("link to a file", "hard link"):
        with open(target, "rb") as f:
            assert f.read() == b"keep me\n"
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    if what == "other user":
        with open(report, "rb") as f:
            assert f.read() == b"keep me\n"
        st = os.stat(report)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (65534, 0o666)
    if what == "dangling link":
        assert not os.path.lexists(target), "the link's target was created"
    if what == "fifo":
        assert stat.S_IMODE(os.stat(report).st_mode) == 0o644, "a FIFO's mode was changed"


@contextlib.contextmanager
def small_tmpfs(path):
    """Mount a tmpfs of 8 KiB at `path` for the test (root only; skipped where mount fails)."""
    os.mkdir(path)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k,mode=0700", "tmpfs", path],
                       capture_output=True)
    if p.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %r" % p.stderr)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


# How the report's writes come to fail: a tmpfs that fills (write short, then ENOSPC), or a
# file size limit (SIGXFSZ ignored: short, then EFBIG).
FILLS = [
    pytest.param("tmpfs", b"No space left on device", id="a tmpfs that fills"),
    pytest.param("limit", b"File too large", id="a file size limit"),
]


@pytest.mark.parametrize("how, reason", FILLS)
def test_report_write_failure_warns_once_and_the_run_goes_on(velk, how, reason):
    # The transcript, the server and the status see nothing of it; the report keeps the lines
    # written whole, and no half line after them.
    n = 200
    steps = [HI] + [s for _ in range(n) for s in (line(), send(b"200 fine, thank you\r\n"))]
    server = FakeFTP(steps).start()
    limit = "ulimit -f 1 && " if how == "limit" else ""
    argv = ["sh", "-c", "trap '' XFSZ; " + limit + "exec \"$0\" \"$@\"", BIN, "127.0.0.1",
            str(server.cport), "5"] + ["NOOP"] * n
    with contextlib.ExitStack() as stack:
        where = velk.cwd if how == "limit" else stack.enter_context(small_tmpfs(velk.path("fs")))
        report = os.path.join(where, "run.jsonl")
        try:
            p = subprocess.run(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30, env=settings(VELKFTP_REPORT=report))
        finally:
            server.join()
        size = os.path.getsize(report)
        objects = read_report(report)  # whole lines only, the last one ended
    assert size < 120 * n, "the report's writes did not fail"
    assert p.stdout == (greeted().replace(b"{cport}", str(server.cport).encode()) +
                        (sending(b"NOOP") + reply(b"200 fine, thank you")) * n + tail(0))
    assert p.returncode == 0
    assert p.stderr == (b"velkftp: warning: the run report cannot be written: " + reason +
                        b"; the run goes on without it\n")
    assert server.error is None and bytes(server.received) == b"NOOP\r\n" * n
    events = [o["event"] for o in objects]
    assert events == ["start"] + ["command"] * (len(events) - 1) and len(events) > 2, events


# --- quiet marks ----------------------------------------------------------------------------------

SUMMARY = rb"\[(\d+) bytes in (\d+\.\d\d) s, (\d+) MiB/s\]"
MARKED = object()  # in place of what a transfer's line holds: its marks


def one_transfer(velk, direction, payload, middle):
    """Return (script, arguments, console) of TYPE I and one transfer of `payload`, the
    transfer's line holding `middle` (MARKED: the classic marks) after its "..."."""
    n = len(payload)
    shown_middle = marks(n) if middle is MARKED else middle
    if direction == "download":
        steps = [line(), send(b"150 go\r\n"), accept(), dsend(payload), dclose(),
                 send(b"226 done\r\n")]
        body = (sending(b"RETR f") + reply(b"150 go") + b"Writing to f..." + shown_middle +
                DOWNLOAD_DONE)
        args, sign = ["-f", "RETR f"], b"-"
    else:
        velk.write("f", payload)
        steps = [line(), send(b"150 go\r\n"), accept(), drecv(), send(b"226 done\r\n")]
        body = (sending(b"STOR f") + reply(b"150 go") + b"Reading from f..." + shown_middle +
                UPLOAD_DONE)
        args, sign = ["+f", "STOR f"], b"+"
    script = [HI, line(), send(b"200 I\r\n"), line(), pasv()] + steps
    console = (greeted() + sending(b"TYPE I") + reply(b"200 I") + PASV_OK +
               announced(sign, b"f") + body + reply(b"226 done") + tail(0))
    return script, ["TYPE I", "PASV"] + args, console


# VELKFTP_MARKS (None: unset), marks expected, the warning on standard error
MARKS = [
    pytest.param(None, True, b"", id="unset"),
    pytest.param("", True, b"", id="empty"),
    pytest.param("classic", True, b"", id="classic"),
    pytest.param("off", False, b"", id="off"),
    pytest.param("OFF", True, b"velkftp: warning: VELKFTP_MARKS [OFF] is neither classic nor "
                 b"off; the marks stay\n", id="OFF: unknown"),
    pytest.param("quiet", True, b"velkftp: warning: VELKFTP_MARKS [quiet] is neither classic "
                 b"nor off; the marks stay\n", id="quiet: unknown"),
]


@pytest.mark.parametrize("value, marked, warning", MARKS)
@pytest.mark.parametrize("direction", ["download", "upload"])
@pytest.mark.parametrize("n", [0, 2500, 3 * 1024 * 1024 + 5])
def test_marks_setting(velk, value, marked, warning, direction, n):
    payload = data(n, 56)
    script, args, console = one_transfer(velk, direction, payload,
                                         MARKED if marked else b"<summary>")
    env = settings() if value is None else settings(VELKFTP_MARKS=value)
    r = session(velk, script, args, env)
    assert r.err == warning
    assert r.server.error is None, r.server.error
    if direction == "download":
        assert velk.read("f") == payload
    else:
        assert r.uploads == [payload]
    if marked:
        r.check(console, 0)
        return
    # the marks give way to one summary; the rest of the transcript stays as it was
    before, after = (re.escape(p) for p in r.fill(console).split(b"<summary>"))
    m = re.fullmatch(before + SUMMARY + after, r.out)
    assert m, r.out[-400:]
    assert r.code == 0
    assert int(m.group(1)) == n
    secs, rate = float(m.group(2)), int(m.group(3))
    # the rate agrees with the bytes and the seconds shown (those to 0.01 s, the rate to 1)
    fastest = n / max(secs - 0.005, 0.001) / 2 ** 20
    slowest = n / (secs + 0.005) / 2 ** 20
    assert slowest - 0.5 <= rate <= fastest + 0.5, m.group(0)


# --- the progress line ----------------------------------------------------------------------------

SIZE = rb"\d+(?:\.\d)? (?:B|KiB|MiB)"
# a line with the size known, the percentage a group
KNOWN = (rb"\rvelkftp: " + SIZE + rb" of %s \((\d+)%%\), " + SIZE + rb"/s, \d+:\d\d left\x1b\[K")
UNKNOWN = rb"\rvelkftp: " + SIZE + rb", " + SIZE + rb"/s\x1b\[K"
ERASE = b"\r\x1b[K"
SIZED_150 = b"150 Opening BINARY mode data connection for f (20000 bytes)"


def _upload_size():
    # The system's send buffer takes in up to its limit at once; only what lies past it
    # moves at the slow reader's pace.
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2]) + 2 * 1024 * 1024


UPLOAD_SIZE = _upload_size()


def _buffered_size():
    # What the system's send buffer takes in at once: the whole upload is handed over within
    # a fraction of a second, and the server's slow reads are all that is left.
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return min(int(f.read().split()[2]) * 9 // 10, 4 * 1000 * 1000)


BUFFERED_SIZE = _buffered_size()


def size_text(n):
    """Return n bytes as the progress line shows them: 19.5 KiB."""
    units = ["B", "KiB", "MiB", "GiB"]
    u = 0
    while n >= 1024 and u < 3:
        n /= 1024
        u += 1
    return ("%.0f %s" if u == 0 else "%.1f %s") % (n, units[u])


def slow_transfer(velk, what):
    """Return (script, arguments, console) of a transfer of over a second: `what` is
    "download" (the size in its 150 reply), "download, no size" or "upload" (a regular file,
    a slow reader)."""
    if what.startswith("upload"):
        payload = data(UPLOAD_SIZE if what == "upload" else BUFFERED_SIZE, 58)
        velk.write("f", payload)
        # the second: a server that reads 32 KiB every 20 ms, through a receive buffer of the
        # system's own size
        reader = (drecv(piece=16384, delay=0.004) if what == "upload" else
                  drecv(piece=32768, delay=0.02))
        steps = [line(), send(b"150 go\r\n"), accept(), reader, send(b"226 done\r\n")]
        body = (sending(b"STOR f") + reply(b"150 go") + b"Reading from f..." +
                marks(len(payload)) + UPLOAD_DONE)
        args, sign = ["+f", "STOR f"], b"+"
    else:
        start = SIZED_150 if what == "download" else b"150 go"
        steps = [line(), send(start + b"\r\n"), accept(), dsend(data(20000, 57), 1000, 0.07),
                 dclose(), send(b"226 done\r\n")]
        body = (sending(b"RETR f") + reply(start) + b"Writing to f..." + marks(20000) +
                DOWNLOAD_DONE)
        args, sign = ["-f", "RETR f"], b"-"
    rcvbuf = None if what == "upload, all of it buffered" else 16384
    script = [HI, line(), send(b"200 I\r\n"), line(), pasv(rcvbuf=rcvbuf)] + steps
    console = (greeted() + sending(b"TYPE I") + reply(b"200 I") + PASV_OK +
               announced(sign, b"f") + body + reply(b"226 done") + tail(0))
    return script, ["TYPE I", "PASV"] + args, console


PROGRESS = [
    pytest.param("download", KNOWN % re.escape(size_text(20000).encode()),
                 id="download, size in the 150 reply"),
    pytest.param("download, no size", UNKNOWN, id="download, no size"),
    pytest.param("upload", KNOWN % re.escape(size_text(UPLOAD_SIZE).encode()),
                 id="upload of a regular file"),
    # the line goes by what the server acknowledged, also once the connection took it all
    pytest.param("upload, all of it buffered",
                 KNOWN % re.escape(size_text(BUFFERED_SIZE).encode()),
                 id="upload that the system's buffers take whole, to a slow reader"),
]


@pytest.mark.parametrize("what, pattern", PROGRESS)
def test_progress_line_on_a_terminal(velk, what, pattern):
    script, args, console = slow_transfer(velk, what)
    server = FakeFTP(script).start()
    out, err, code = run_with_terminal(velk, server, args, settings())
    assert server.error is None, server.error
    assert code == 0
    assert out == subst(console, server.values()), "standard output must stay classic"
    # one line drawn over and over, then erased: nothing else reaches the terminal
    m = re.fullmatch(b"((?:" + pattern + b")+)" + re.escape(ERASE), err)
    assert m, err
    if pattern is not UNKNOWN:
        percents = [int(p) for p in re.findall(pattern, m.group(1))]
        assert percents == sorted(percents) and percents[-1] < 100, percents


@pytest.mark.parametrize("what", ["download", "upload"])
def test_no_progress_line_when_standard_output_is_the_same_terminal(velk, what):
    # The marks are the progress there; the line's erasure would wipe those of the row. The
    # terminal gets the classic transcript, byte for byte, and nothing else.
    script, args, console = slow_transfer(velk, what)
    server = FakeFTP(script).start()
    master, slave, got, reader = raw_terminal()
    try:
        p = subprocess.run([BIN, "127.0.0.1", str(server.cport), "5"] + args, cwd=velk.cwd,
                           stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, timeout=30,
                           env=settings())
    finally:
        os.close(slave)
        server.join()
    reader.join(HANG_BOUND)
    os.close(master)
    assert server.error is None, server.error
    assert p.returncode == 0
    assert bytes(got) == subst(console, server.values())


@pytest.mark.parametrize("to", ["pipe", "file"])
def test_no_progress_unless_standard_error_is_a_terminal(velk, to):
    script, args, console = slow_transfer(velk, "download")
    server = FakeFTP(script).start()
    argv = [BIN, "127.0.0.1", str(server.cport), "5"] + args
    try:
        if to == "pipe":
            p = subprocess.run(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30, env=settings())
            err = p.stderr
        else:
            with open(velk.path("err.log"), "w+b") as f:
                p = subprocess.run(argv, cwd=velk.cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=f, timeout=30, env=settings())
                f.seek(0)
                err = f.read()
    finally:
        server.join()
    assert server.error is None, server.error
    assert p.returncode == 0
    assert p.stdout == subst(console, server.values())
    assert err == b""


def test_progress_line_erased_when_the_transfer_fails(velk):
    # the server resets the data connection after 8000 of 20000 bytes, over more than 0.5 s
    steps = [line(), send(SIZED_150 + b"\r\n"), accept(), dsend(data(8000, 59), 1000, 0.08),
             dreset(), send(b"226 done\r\n", cut_ok=True)]
    server = FakeFTP([HI, line(), send(b"200 I\r\n"), line(), pasv()] + steps).start()
    out, err, code = run_with_terminal(velk, server, ["TYPE I", "PASV", "-f", "RETR f"],
                                       settings())
    assert code == 14, out[-300:]
    drawn = KNOWN % re.escape(size_text(20000).encode())
    # erased before the server's reply that follows the failure is named
    assert re.fullmatch(b"(?:" + drawn + b")+" + re.escape(ERASE) +
                        re.escape(b"velkftp: the server's reply: 226 done\n"), err), err


def test_progress_line_erased_when_a_signal_stops_the_run(velk):
    # An upload from a FIFO, fed 1000 bytes every 0.2 s and then held open: the client waits
    # inside the transfer with its line drawn when the signal comes.
    fifo = Fifo(velk.path("cut.bin"))
    fed = threading.Event()
    feed = [s for i in range(6) for s in (fifo.write(data(1000, 60 + i)), sleep(0.2))]
    server = FakeFTP([HI, line(), send(b"200 I\r\n"), line(), pasv(), line(),
                      send(b"150 go\r\n"), accept()] + feed +
                     [call(lambda server: fed.set()), drecv(reset_ok=True)]).start()

    def stop(proc):
        assert fed.wait(HANG_BOUND), "the server never fed the FIFO"
        proc.send_signal(signal.SIGTERM)

    try:
        with default_signals():
            out, err, code = run_with_terminal(velk, server, ["TYPE I", "PASV", "+cut.bin",
                                                              "STOR cut.bin"],
                                               settings(), until=stop)
    finally:
        if fifo.fd is not None:
            os.close(fifo.fd)
    assert code == -signal.SIGTERM
    assert re.search(rb"Reading from cut\.bin\.\.\.(?:#1000)+" +
                     re.escape(stopped(signal.SIGTERM)) + b"$", out), out[-300:]
    assert re.fullmatch(b"(?:" + UNKNOWN + b")+" + re.escape(ERASE), err), err
