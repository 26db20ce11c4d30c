"""The verdict on a transfer: judged after the server's final reply, from the bytes that came.

A download whose 125 or 150 reply announces its size, with TYPE I in force, fails with 31 when
its data connection brings fewer or more bytes and the server calls it whole or leaves it
without a reply; a failure reply after the data still gives 5. After a failed data side (14,
18, 19, 31) the server's reply is read without a word on standard output, named on standard
error and carried into the report's end line, whose class a wrapper acts on. The transfer's
report line comes after the reply that closed it, with the status the transfer gave the run.
"""

import subprocess
from pathlib import Path

import pytest

from common import (BIN, HANG_BOUND, HI, PASV_OK, TOO_SHORT, data, greeted, marks,
                    run_binary)
from fakeftp import (DOWNLOAD_DONE, UPLOAD_DONE, FakeFTP, accept, client_gone, close, dclose,
                     dreset, drecv, dsend, line, pasv, reply, send, sending, tail)
from reportlib import read_report, session, settings, without_times
from test_report import end, sha
from test_resume import announced

SIZE = 3000
WHOLE = data(SIZE, 71)
# an upload larger than the system's buffers, so that a server's reset after its first bytes is
# always met by a write (19), never only by the reply after it
BACKUP_SIZE = 12_000_000


def sized(n, verb=b"150 Opening BINARY mode data connection for f"):
    """Return a 150 line that announces n bytes, as vsftpd and proftpd write it."""
    return verb + b" (%d bytes)." % n


def got_of(told, got, offset=0):
    """Return the console line of a download that brought `got` of `told` announced bytes."""
    if offset:
        return b"Received %d bytes from byte %d of the %d bytes that the server announced.\r\n" % (
            got, offset, told)
    return b"Received %d of the %d bytes that the server announced.\r\n" % (got, told)


def why(got, told):
    """Return the standard error line of a download that brought `got` of `told` bytes."""
    return b"velkftp: f: the data connection brought %d bytes where the server announced %d: " \
           b"the download is %s\n" % (got, told, b"cut short" if got < told else
                                      b"longer than announced")


# Downloads, each after "TYPE x" and PASV: the TYPE's reply, the 150 line, the bytes sent, the
# server's steps after the data (its end: a close, or a reset for None), what the console shows
# after "Download done.", the run's status, the transfer line's status and code, the end line's
# class and final reply, and standard error.
CLOSED = b"Reading control line...>" + TOO_SHORT
DOWNLOADS = [
    pytest.param(b"TYPE I", sized(SIZE), WHOLE, [send(b"226 done\r\n")],
                 reply(b"226 done"), 0, 0, 226, "success", b"", id="whole: 0"),
    pytest.param(b"TYPE I", sized(SIZE), WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done") + got_of(SIZE, 1800), 31, 31, 226, "retry",
                 why(1800, SIZE), id="short, 226: 31"),
    pytest.param(b"TYPE I", sized(SIZE), WHOLE + b"x" * 5, [send(b"226 done\r\n")],
                 reply(b"226 done") + got_of(SIZE, SIZE + 5), 31, 31, 226, "retry",
                 why(SIZE + 5, SIZE), id="longer, 226: 31"),
    pytest.param(b"TYPE I", sized(SIZE), WHOLE[:1800], [close()],
                 CLOSED + got_of(SIZE, 1800), 31, 31, None, "retry", why(1800, SIZE),
                 id="short, the server gone: 31, not 4"),
    pytest.param(b"TYPE I", sized(SIZE), WHOLE[:1800],
                 [send(b"426 Failure writing network stream.\r\n")],
                 reply(b"426 Failure writing network stream."), 5, 5, 426, "retry", b"",
                 id="short, 426: 5 as before"),
    pytest.param(b"TYPE I", sized(SIZE), WHOLE,
                 [send(b"451 Local error.\r\n")], reply(b"451 Local error."), 5, 5, 451, "retry",
                 b"", id="whole, then 451: 5, the transfer not 0"),
    pytest.param(b"TYPE I", sized(SIZE, b"125 Data connection already open; f"), WHOLE[:1800],
                 [send(b"226 done\r\n")], reply(b"226 done") + got_of(SIZE, 1800), 31, 31, 226,
                 "retry", why(1800, SIZE), id="a 125 announces too"),
    pytest.param(b"TYPE I", sized(SIZE, b"150 Opening BINARY mode data connection for "
                                       b"backup-2027-01-03-nightly.tar.gz"), WHOLE[:1800],
                 [send(b"226 done\r\n")], reply(b"226 done") + got_of(SIZE, 1800), 31, 31, 226,
                 "retry", why(1800, SIZE), id="a 150 line longer than 79 bytes announces too"),
    pytest.param(b"TYPE I", sized(SIZE, b"150 Opening BINARY mode data connection for "
                                       b"notes (2 bytes).txt"), WHOLE, [send(b"226 done\r\n")],
                 reply(b"226 done"), 0, 0, 226, "success", b"",
                 id="a name that holds (2 bytes): the size is the last one"),
    pytest.param(b"TYPE A", sized(SIZE, b"150 Opening ASCII mode data connection for f"),
                 WHOLE[:1800], [send(b"226 done\r\n")], reply(b"226 done"), 0, 0, 226,
                 "success", b"", id="TYPE A: no check"),
    pytest.param(b"TYPE I", b"150 go", WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done"), 0, 0, 226, "success", b"", id="no size announced: no check"),
    pytest.param(b"type i", sized(SIZE), WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done") + got_of(SIZE, 1800), 31, 31, 226, "retry",
                 why(1800, SIZE), id="type i in lower case"),
    pytest.param(b"TYPE\tI", sized(SIZE), WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done") + got_of(SIZE, 1800), 31, 31, 226, "retry",
                 b"velkftp: warning: [TYPE\tI] has a TAB after its verb: a server that splits at "
                 b"spaces alone refuses it, and the run would end with 5\n" + why(1800, SIZE),
                 id="TYPE and I split by a TAB, which the server took"),
    pytest.param([b"TYPE I", b"TYPE A"], sized(SIZE), WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done"), 0, 0, 226, "success", b"",
                 id="TYPE A after TYPE I: no check"),
    pytest.param([b"TYPE A", b"TYPE I"], sized(SIZE), WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done") + got_of(SIZE, 1800), 31, 31, 226, "retry",
                 why(1800, SIZE), id="TYPE I after TYPE A"),
    pytest.param(b"TYPE L 8", sized(SIZE), WHOLE[:1800], [send(b"226 done\r\n")],
                 reply(b"226 done"), 0, 0, 226, "success", b"", id="TYPE L 8: no check"),
]


@pytest.mark.parametrize("type_cmd, start, sent, after, shown, status, t_status, t_code, cls, "
                         "err", DOWNLOADS)
def test_download_verdict(velk, type_cmd, start, sent, after, shown, status, t_status, t_code,
                          cls, err):
    types = type_cmd if isinstance(type_cmd, list) else [type_cmd]
    report = velk.path("run.jsonl")
    script = ([HI] + [s for _ in types for s in (line(), send(b"200 ok\r\n"))] +
              [line(), pasv(), line(), send(start + b"\r\n"), accept(), dsend(sent), dclose()] +
              after)
    r = session(velk, script, [t.decode() for t in types] + ["PASV", "-f", "RETR f"],
                settings(VELKFTP_REPORT=report))
    r.check(greeted() + b"".join(sending(t) + reply(b"200 ok") for t in types) + PASV_OK +
            announced(b"-", b"f") + sending(b"RETR f") + reply(start) + b"Writing to f..." +
            marks(len(sent)) + DOWNLOAD_DONE + shown + tail(status), status,
            b"".join(t + b"\r\n" for t in types) + b"PASV\r\nRETR f\r\n", err)
    assert velk.read("f") == sent
    objects = without_times(read_report(report))
    assert [o["event"] for o in objects] == (["start"] + ["command"] * (len(types) + 1) +
                                             ["transfer", "command", "end"])
    t = objects[-3]
    assert (t["bytes"], t["sha256"], t["status"], t["code"]) == (len(sent), sha(sent), t_status,
                                                                  t_code)
    last = objects[-2] if t_code is not None else objects[-4]
    assert objects[-1]["class"] == cls and objects[-1]["status"] == status
    assert (objects[-1]["reply"], objects[-1]["command"]) == (last["code"], last["command"])


# A resumed download from byte 1000: the announced size is the file's whole size (vsftpd,
# proftpd) or what is left; either is whole, anything else is not.
RESUMED = [
    pytest.param(SIZE, WHOLE[1000:], 0, b"", id="whole size announced"),
    pytest.param(SIZE - 1000, WHOLE[1000:], 0, b"", id="the rest announced"),
    pytest.param(SIZE, WHOLE[1000:2500], 31, got_of(SIZE, 1500, 1000), id="short"),
]


@pytest.mark.parametrize("told, sent, status, shown", RESUMED)
def test_resumed_download_verdict(velk, told, sent, status, shown):
    velk.write("f", WHOLE[:1000])
    script = [HI, line(), send(b"200 ok\r\n"), line(), send(b"350 ok\r\n"), line(), pasv(),
              line(), send(sized(told) + b"\r\n"), accept(), dsend(sent), dclose(),
              send(b"226 done\r\n")]
    r = session(velk, script, ["TYPE I", "REST 1000", "PASV", "-f", "RETR f"], settings())
    r.check(greeted() + sending(b"TYPE I") + reply(b"200 ok") + sending(b"REST 1000") +
            reply(b"350 ok") + PASV_OK + announced(b"-", b"f") + sending(b"RETR f") +
            reply(sized(told)) + b"Resuming at byte 1000.\r\n" + b"Writing to f..." +
            marks(len(sent)) + DOWNLOAD_DONE + reply(b"226 done") + shown + tail(status),
            status)
    assert velk.read("f") == WHOLE[:1000] + sent


# Data sides that fail, and the server's reply after them: read within the time-out (5 s at
# most), nothing printed on standard output, the reply on standard error and in the end line,
# the status unchanged. The direction, the server's steps of the data connection, the reply
# after it (None: none), the status, the class and the console after the transfer's lines.
FAILED_DATA = [
    pytest.param("download", [dsend(WHOLE[:2000]), dreset()], b"451 Failure reading.", 14,
                 "retry", id="14, then 451: retry"),
    pytest.param("download", [dsend(WHOLE[:2000]), dreset()],
                 b"550 File vanished.", 14, "person", id="14, then 550: person"),
    pytest.param("download", [dsend(WHOLE[:2000]), dreset()], None, 14, "retry",
                 id="14, no reply"),
    pytest.param("upload", [drecv(limit=2000), dreset()],
                 b"451 Failure writing to local file.", 19, "retry", id="19, then 451: retry"),
    pytest.param("upload", [drecv(limit=2000), dreset()],
                 b"552 Disk quota exceeded.", 19, "person", id="19, then 552: person"),
    pytest.param("upload", [drecv(limit=2000), dreset()],
                 b"452 Insufficient storage.", 19, "person", id="19, then 452: person"),
    pytest.param("upload", [drecv(limit=2000), dreset()],
                 b"451 Error writing file: [Errno 28] No space left on device: "
                 b"'/srv/ftp/pub/nightly/backup-2027-01-03.tar.gz'.", 19, "retry",
                 id="19, then a reply longer than the classic line: on standard error whole"),
]


@pytest.mark.parametrize("direction, data_steps, answer, status, cls", FAILED_DATA)
def test_reply_after_a_failed_data_side(velk, direction, data_steps, answer, status, cls):
    report = velk.path("run.jsonl")
    big = data(BACKUP_SIZE, 72)  # more than the system's buffers: the reset meets a write
    if direction == "upload":
        velk.write("f", big)
    after = [send(answer + b"\r\n", cut_ok=True)] if answer else []
    script = ([HI, line(), send(b"200 ok\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
               accept()] + data_steps + after)
    args = ["TYPE I", "PASV"] + (["-f", "RETR f"] if direction == "download" else
                                 ["+f", "STOR f"])
    r = session(velk, script, args, settings(VELKFTP_REPORT=report))
    assert r.code == status, r.out[-400:]
    # the transcript ends as it always did: no reply line after the transfer's lines
    done = DOWNLOAD_DONE if direction == "download" else UPLOAD_DONE
    assert r.out.endswith(done + tail(status)), r.out[-400:]
    assert r.err == (b"velkftp: the server's reply: " + answer + b"\n" if answer else b"")
    objects = without_times(read_report(report))
    t, cmd, fin = objects[-3:]
    assert t["event"] == "transfer" and t["status"] == status
    assert t["code"] == (int(answer[:3]) if answer else None)
    assert cmd["event"] == "command" and cmd["code"] == t["code"]
    want = (end(status, fin["name"], cls, int(answer[:3]), answer.decode(), cmd["command"],
                int(answer[:3])) if answer else
            end(status, fin["name"], cls, 227, cmd_text(objects), "PASV"))
    assert fin == want


def cmd_text(objects):
    """Return the text of the PASV reply in the report's objects."""
    return [o for o in objects if o.get("command") == "PASV"][0]["text"]


# --- the example scripts decide by the end line's class -----------------------------------------

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "nightly-upload.sh"
LOGIN = [line(), send(b"331 pw\r\n"), line(), send(b"230 in\r\n"), line(), send(b"200 I\r\n"),
         line(), send(b"250 here\r\n")]

# The server's script after the greeting, the example's exit status, and what its log's last
# line says.
EXAMPLE_RUNS = [
    pytest.param([line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(limit=2000),
                  dreset(), send(b"552 Disk quota exceeded.\r\n", cut_ok=True)], 1,
                 "exit status 19 (data-write), last reply 552 Disk quota exceeded.; see",
                 id="a full disk after a failed upload: a person"),
    pytest.param([line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(limit=2000),
                  dreset(), send(b"451 Local error.\r\n", cut_ok=True)], 75,
                 "exit status 19 (data-write), last reply 451 Local error.; retry later",
                 id="19 then 451: retry"),
    pytest.param([line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
                  send(b"226 done\r\n"), line(), send(b"213 %d\r\n" % BACKUP_SIZE), line(),
                  send(b"221 bye\r\n")], 0, "done: backup.tgz uploaded", id="whole"),
]


@pytest.mark.parametrize("steps, status, said", EXAMPLE_RUNS)
def test_example_decides_by_the_class(velk, tmp_path, steps, status, said):
    spool = tmp_path / "spool"
    spool.mkdir()
    # more than the system's buffers hold, so that a reset after the first bytes is met by a
    # write rather than by the reply that follows it
    (spool / "backup.tgz").write_bytes(data(BACKUP_SIZE, 73))
    cmdfile = tmp_path / "nightly.cmd"
    cmdfile.write_bytes(b"USER u\nPASS p\nTYPE I\nCWD in\nPASV\n+backup.tgz\nSTOR backup.tgz\n"
                        b"SIZE backup.tgz\nQUIT\n")
    cmdfile.chmod(0o600)
    log = tmp_path / "log"
    server = FakeFTP([HI] + LOGIN + steps).start()
    try:
        p = subprocess.run(["bash", str(EXAMPLE), "127.0.0.1", str(server.cport)],
                           env=dict(settings(), SPOOL=str(spool), CMDFILE=str(cmdfile),
                                    LOG=str(log), VELKFTP=BIN, TIMEOUT="5"),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_BOUND)
    finally:
        server.join()
    text = log.read_text()
    assert p.returncode == status, text
    assert said in text.splitlines()[-1], text


# A transfer whose data ended well and whose server then went without a reply: the run ends
# with 4 as ever, and so does the transfer's line, which said 0 before its reply had come.
GONE = [
    pytest.param("upload", id="upload"),
    pytest.param("download", id="download, no size announced"),
]


@pytest.mark.parametrize("direction", GONE)
def test_transfer_left_without_a_reply_is_not_whole(velk, direction):
    report = velk.path("run.jsonl")
    if direction == "upload":
        velk.write("f", WHOLE)
        steps, args = [drecv()], ["+f", "STOR f"]
    else:
        steps, args = [dsend(WHOLE), dclose()], ["-f", "RETR f"]
    script = ([HI, line(), send(b"200 ok\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
               accept()] + steps + [close()])
    r = session(velk, script, ["TYPE I", "PASV"] + args, settings(VELKFTP_REPORT=report))
    done = UPLOAD_DONE if direction == "upload" else DOWNLOAD_DONE
    assert r.code == 4 and r.out.endswith(done + CLOSED + tail(4)), r.out[-300:]
    assert r.err == b""
    objects = without_times(read_report(report))
    t = [o for o in objects if o["event"] == "transfer"]
    assert [(o["bytes"] if "bytes" in o else o["sent"], o["status"], o["code"]) for o in t] == [
        (SIZE, 4, None)]
    assert (objects[-1]["status"], objects[-1]["class"], objects[-1]["reply"]) == (4, "retry", 227)


def test_reply_after_a_failed_data_side_shows_no_control_bytes(velk):
    # an escape sequence in the server's text must not reach a terminal through standard error
    script = [HI, line(), send(b"200 ok\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
              accept(), dsend(WHOLE[:2000]), dreset(),
              send(b"451 Read\x1b[2J failed\x07.\r\n", cut_ok=True)]
    r = session(velk, script, ["TYPE I", "PASV", "-f", "RETR f"], settings())
    assert r.code == 14
    assert r.err == b"velkftp: the server's reply: 451 Read?[2J failed?.\n"


# A server that keeps the control connection open and says nothing after a short download or a
# failed data side: the run's time-out is 60 s, but the reply is waited for 5 s at most, well
# within the bound of the run.
SILENT_AFTER = [
    pytest.param([dsend(WHOLE[:1800]), dclose()], sized(SIZE), 31, id="short download: 31"),
    pytest.param([dsend(WHOLE[:1800]), dreset()], b"150 go", 14, id="reset download: 14"),
]


@pytest.mark.parametrize("data_steps, start, status", SILENT_AFTER)
def test_reply_waited_for_five_seconds_at_most(velk, data_steps, start, status):
    script = ([HI, line(), send(b"200 ok\r\n"), line(), pasv(), line(), send(start + b"\r\n"),
               accept()] + data_steps + [client_gone()])
    server = FakeFTP(script).start()
    try:
        _, code = run_binary(["127.0.0.1", str(server.cport), "60", "TYPE I", "PASV", "-f",
                              "RETR f"], velk.cwd, env=settings(), bound=20)
    finally:
        server.join()
    assert code == status
