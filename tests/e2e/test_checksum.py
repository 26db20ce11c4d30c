"""Server checksums judged against the local file: HASH, the X commands, MD5 and SIZE of the
remote file of the transfer just made, in the forms real servers answer them, after an upload
and after a download; a wrong value (33, its line on the console and both values in the report),
a form velkftp cannot read (a warning, never a pass), a refusal (5 as before), a local file that
changed between the transfer and the check, and the commands that are not judged."""

import hashlib
import os
import zlib

import pytest

from common import HI, PASV_OK, data, diag, greeted, marks
from fakeftp import (DOWNLOAD_DONE, UPLOAD_DONE, accept, call, dclose, drecv, dsend, ignored,
                     line, pasv, reply, send, sending, tail)
from reportlib import read_report, session, settings, without_times

PAYLOAD = data(5000, 32)
NAME = b"f.bin"


def hexof(algorithm, b):
    """Return the value of `algorithm` ("sha256", ..., "crc32") of bytes `b` in lower-case hex."""
    if algorithm == "crc32":
        return "%08x" % zlib.crc32(b)
    return hashlib.new(algorithm, b).hexdigest()


def transfer(upload):
    """Return (steps, console, args) of TYPE I, PASV and a whole STOR or RETR of PAYLOAD as
    f.bin."""
    typed = sending(b"TYPE I") + reply(b"200 ok")
    if upload:
        steps = [line(), send(b"200 ok\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
                 send(b"226 done\r\n")]
        out = (typed + PASV_OK + b"Next transfer will send filename:f.bin.\r\n" +
               sending(b"STOR f.bin") + reply(b"150 go") + b"Reading from f.bin..." +
               marks(len(PAYLOAD)) + UPLOAD_DONE + reply(b"226 done"))
        return steps, out, ["TYPE I", "PASV", "+f.bin", "STOR f.bin"]
    steps = [line(), send(b"200 ok\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(PAYLOAD), dclose(),
             send(b"226 done\r\n")]
    out = (typed + PASV_OK + b"Next transfer will recieve filename:f.bin.\r\n" +
           sending(b"RETR f.bin") + reply(b"150 go") + b"Writing to f.bin..." +
           marks(len(PAYLOAD)) + DOWNLOAD_DONE + reply(b"226 done"))
    return steps, out, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"]


def checked(velk, upload, command, answer, env=None, before=()):
    """Run a transfer of f.bin, `command` answered `answer` (lines joined by CR LF), with a
    report; return (run, console of the command, report objects)."""
    if upload:
        velk.write("f.bin", PAYLOAD)
    steps, out, args = transfer(upload)
    *inner, last = answer.split(b"\r\n")
    script = [HI] + steps + [line()] + list(before) + [send(answer + b"\r\n")]
    report = os.path.join(velk.cwd, "r.jsonl")
    r = session(velk, script, args + [command], settings(VELKFTP_REPORT=report, **(env or {})))
    console = (greeted() + out + sending(command.encode()) +
               b"".join(ignored(a) for a in inner) + reply(last))
    return r, console, read_report(report)


def verdicts(objects):
    """Return the checksum lines of a report, without their times."""
    return without_times([o for o in objects if o["event"] == "checksum"])


def line_of(command, algorithm, server, value, verdict, start=0, to=None, reason=None):
    """Return the report's checksum line for the file f.bin."""
    return {"event": "checksum", "local": "f.bin", "remote": "f.bin", "command": command,
            "algorithm": algorithm, "from": start, "to": to, "server": server, "value": value,
            "verdict": verdict, "reason": reason}


SHA256 = hexof("sha256", PAYLOAD)

# (command, reply, algorithm as reported, value, range judged): the forms servers answer in
MATCHES = [
    pytest.param("XSHA256 f.bin", b"250-Computing SHA256 digest\r\n250 " +
                 SHA256.upper().encode(), "SHA-256", SHA256, (0, None), id="proftpd XSHA256"),
    pytest.param("XSHA256 f.bin", b"213 " + SHA256.encode(), "SHA-256", SHA256, (0, None),
                 id="XSHA256 with 213"),
    pytest.param("xsha512 f.bin", b"250 " + hexof("sha512", PAYLOAD).encode(), "SHA-512",
                 hexof("sha512", PAYLOAD), (0, None), id="XSHA512: 132 characters, read whole"),
    pytest.param("XSHA1 f.bin", b"250 " + hexof("sha1", PAYLOAD).encode(), "SHA-1",
                 hexof("sha1", PAYLOAD), (0, None), id="XSHA1"),
    pytest.param("XSHA f.bin", b"250 " + hexof("sha1", PAYLOAD).encode(), "SHA-1",
                 hexof("sha1", PAYLOAD), (0, None), id="XSHA, proftpd's other name of XSHA1"),
    pytest.param("XMD5 f.bin", b"250 " + hexof("md5", PAYLOAD).upper().encode(), "MD5",
                 hexof("md5", PAYLOAD), (0, None), id="XMD5"),
    pytest.param("MD5 f.bin", b"251-Computing MD5 digest\r\n251 f.bin " +
                 hexof("md5", PAYLOAD).upper().encode(), "MD5", hexof("md5", PAYLOAD),
                 (0, None), id="proftpd MD5 with 251 and the name"),
    pytest.param("XCRC f.bin", b"250 " + hexof("crc32", PAYLOAD).upper().encode(), "CRC32",
                 hexof("crc32", PAYLOAD), (0, None), id="XCRC"),
    pytest.param("XCRC f.bin 10 100", b"250 " + hexof("crc32", PAYLOAD[10:100]).encode(),
                 "CRC32", hexof("crc32", PAYLOAD[10:100]), (10, 100), id="XCRC of a range"),
    pytest.param("HASH f.bin", b"213-Computing SHA-256 digest\r\n213 SHA-256 0-5000 " +
                 SHA256.encode() + b" f.bin", "SHA-256", SHA256, (0, 5000), id="HASH"),
    pytest.param("HASH f.bin", b"213 SHA-512 0-5000 " + hexof("sha512", PAYLOAD).encode() +
                 b" f.bin", "SHA-512", hexof("sha512", PAYLOAD), (0, 5000),
                 id="HASH after OPTS HASH SHA-512"),
    pytest.param("HASH f.bin", b"213 MD5 1000-2000 " + hexof("md5", PAYLOAD[1000:2000]).encode()
                 + b" f.bin", "MD5", hexof("md5", PAYLOAD[1000:2000]), (1000, 2000),
                 id="HASH of a range"),
    pytest.param("HASH f.bin", b"213 CRC32 0-5000 " + hexof("crc32", PAYLOAD).encode() +
                 b" f.bin", "CRC32", hexof("crc32", PAYLOAD), (0, 5000), id="HASH CRC32"),
    pytest.param("SIZE f.bin", b"213 5000", "size", "5000", (None, None), id="SIZE"),
]


@pytest.mark.parametrize("upload", [True, False], ids=["upload", "download"])
@pytest.mark.parametrize("command, answer, algorithm, value, span", MATCHES)
def test_a_matching_value_passes_with_its_report_line(velk, upload, command, answer, algorithm,
                                                      value, span):
    r, console, objects = checked(velk, upload, command, answer)
    r.check(console + tail(0), 0, err=b"")
    assert verdicts(objects) == [line_of(command, algorithm, value, value, "match", *span)]
    # the transfer's line comes first, at its 226, the verdict after the check's command line
    events = [o["event"] for o in objects]
    assert events[-4:] == ["transfer", "command", "command", "checksum"][-4:] or \
        events.index("checksum") > events.index("transfer")
    assert velk.read("f.bin") == PAYLOAD


WRONG = "0" * 64

# (command, reply, the algorithm's name, the server's value as reported, the local one)
MISMATCHES = [
    pytest.param("XSHA256 f.bin", b"250 " + WRONG.encode(), "SHA-256", WRONG, SHA256,
                 id="XSHA256"),
    pytest.param("HASH f.bin", b"213 SHA-256 0-5000 " + WRONG.encode() + b" f.bin", "SHA-256",
                 WRONG, SHA256, id="HASH"),
    pytest.param("XCRC f.bin", b"250 DEADBEEF", "CRC32", "deadbeef", hexof("crc32", PAYLOAD),
                 id="XCRC"),
    pytest.param("SIZE f.bin", b"213 4999", "size", "4999", "5000", id="SIZE"),
]


@pytest.mark.parametrize("upload", [True, False], ids=["upload", "download"])
@pytest.mark.parametrize("command, answer, algorithm, server, local", MISMATCHES)
def test_a_wrong_value_ends_the_run_with_33(velk, upload, command, answer, algorithm, server,
                                            local):
    r, console, objects = checked(velk, upload, command, answer)
    mismatch = ("Checksum mismatch: the server's %s of f.bin is %s, the local file's is %s.\r\n"
                % (algorithm, server, local)).encode()
    r.check(console + mismatch + tail(33), 33, err=b"")
    got = verdicts(objects)
    assert [(o["server"], o["value"], o["verdict"]) for o in got] == [(server, local, "mismatch")]
    assert objects[-1]["name"] == "verify-mismatch" and objects[-1]["status"] == 33


@pytest.mark.parametrize("command, answer, span", [
    pytest.param("HASH f.bin", b"213 SHA-256 0-5001 " + SHA256.encode() + b" f.bin",
                 b"0 to 5001", id="HASH"),
    pytest.param("XCRC f.bin 4000 6000", b"250 " + hexof("crc32", PAYLOAD[4000:]).encode(),
                 b"4000 to 6000", id="XCRC"),
    pytest.param("HASH f.bin", b"213 SHA-256 0-4999 " + hexof("sha256", PAYLOAD[:4999]).encode()
                 + b" f.bin", b"0 to 4999", id="HASH of the whole of a shorter file"),
])
def test_a_range_past_the_local_end_is_a_mismatch(velk, command, answer, span):
    # the value of the bytes there are would match a server that counted them alone; a HASH
    # with no RANG before it is of the server's whole file
    r, console, objects = checked(velk, True, command, answer)
    algorithm = b"SHA-256" if command.startswith("HASH") else b"CRC32"
    r.check(console + b"Checksum mismatch: the server's " + algorithm + b" of f.bin covers bytes "
            + span + b", the local file holds 5000 bytes.\r\n" + tail(33), 33, err=b"")
    assert [(o["verdict"], o["value"], o["reason"]) for o in verdicts(objects)] == [
        ("mismatch", None, "the local file holds 5000 bytes")]


UNREADABLE = diag(b"warning: the reply to the check of f.bin is in no form velkftp reads; the "
                  b"file is not verified")


@pytest.mark.parametrize("command, answer", [
    pytest.param("XSHA256 f.bin", b"250 OK", id="no value"),
    pytest.param("XSHA256 f.bin", b"250 " + SHA256[:63].encode(), id="a digit short"),
    pytest.param("XSHA256 f.bin", b"250 " + SHA256.encode() + b"0", id="a digit more"),
    pytest.param("XSHA256 f.bin", b"250 " + hexof("md5", PAYLOAD).encode(),
                 id="the value of another algorithm"),
    pytest.param("XSHA256 f.bin", b"200 " + SHA256[:32].encode() + b" " + SHA256[32:].encode(),
                 id="cut in two"),
    pytest.param("HASH f.bin", b"213 SHA-384 0-5000 " + b"0" * 96 + b" f.bin",
                 id="HASH of an algorithm velkftp does not know"),
    pytest.param("HASH f.bin", b"213 SHA-256 " + SHA256.encode() + b" f.bin",
                 id="HASH without a range"),
    pytest.param("SIZE f.bin", b"213 size is 5000", id="SIZE in words"),
    pytest.param("XSHA256 f.bin", b"350 " + SHA256.encode(), id="a 3yz reply"),
])
def test_a_form_it_cannot_read_is_a_warning_never_a_pass(velk, command, answer):
    r, console, objects = checked(velk, True, command, answer)
    r.check(console + tail(0), 0, err=UNREADABLE)
    got = verdicts(objects)
    assert [(o["verdict"], o["server"], o["value"]) for o in got] == [("unreadable", None, None)]


@pytest.mark.parametrize("rang, status", [(True, 0), (False, 33)], ids=["after RANG", "without"])
def test_a_hash_of_part_of_the_file_needs_a_rang(velk, rang, status):
    # RANG 0 999 asks for the first 1000 bytes: the HASH of them is a match; without it, the
    # HASH is of the server's whole file, which is then 1000 bytes long
    velk.write("f.bin", PAYLOAD)
    steps, out, args = transfer(True)
    value = hexof("sha256", PAYLOAD[:1000]).encode()
    between = [line(), send(b"350 ok\r\n")] if rang else []
    script = ([HI] + steps + between + [line(), send(b"213 SHA-256 0-1000 " + value +
                                                     b" f.bin\r\n")])
    r = session(velk, script, args + (["RANG 0 999"] if rang else []) + ["HASH f.bin"],
                settings())
    assert r.code == status, r.out


def test_a_refusal_ends_the_run_with_5_as_before(velk):
    r, console, objects = checked(velk, True, "XSHA256 f.bin", b"500 XSHA256 not understood")
    r.check(console + tail(5), 5, err=b"")
    assert verdicts(objects) == []


def test_a_local_file_changed_since_the_transfer_is_a_mismatch(velk):
    # the file is read again for the check: what it holds then is what is judged
    def change(server):
        velk.write("f.bin", PAYLOAD[:-1] + b"!")

    r, console, objects = checked(velk, False, "XSHA256 f.bin", b"250 " + SHA256.encode(),
                                  before=[call(change)])
    local = hexof("sha256", PAYLOAD[:-1] + b"!")
    r.check(console + b"Checksum mismatch: the server's SHA-256 of f.bin is %s, the local "
            b"file's is %s.\r\n" % (SHA256.encode(), local.encode()) + tail(33), 33)


def test_a_local_file_gone_since_the_transfer_is_not_verified(velk):
    def remove(server):
        os.unlink(velk.path("f.bin"))

    r, console, objects = checked(velk, False, "XSHA256 f.bin", b"250 " + SHA256.encode(),
                                  before=[call(remove)])
    r.check(console + tail(0), 0, err=diag(
        b"warning: the local file f.bin cannot be read for the check of f.bin: No such file or "
        b"directory; the file is not verified"))
    assert [(o["verdict"], o["reason"]) for o in verdicts(objects)] == [
        ("unverified", "No such file or directory")]


def other_name(named, remote):
    """Return the warning of a checksum command that names another file than the transfer's."""
    return diag(b"warning: XSHA256 names %s, not %s, the remote name of the transfer just made: "
                b"its reply is not judged against the local file" % (named, remote))


# Commands that name another file than the transfer's, or that come where the transfer's name
# names another file: nothing is read, nothing judged, the reply is what it was; a name that may
# be the same file by another name is warned of, so that nobody takes it for a checked one.
@pytest.mark.parametrize("between, command, err", [
    pytest.param([], "XSHA256 other.bin", other_name(b"other.bin", b"f.bin"), id="another name"),
    pytest.param([], "XSHA256 ./f.bin", other_name(b"./f.bin", b"f.bin"),
                 id="the same file by another name"),
    pytest.param([], "XSHA256 f.bin ", None, id="a trailing space"),
    pytest.param([], "XSHA256  f.bin", None, id="two spaces name another file"),
    pytest.param([], "XSHA256 F.BIN", other_name(b"F.BIN", b"f.bin"),
                 id="names are case-sensitive"),
    pytest.param([("CWD sub", b"250 ok")], "XSHA256 f.bin", b"", id="after a CWD"),
    pytest.param([("RNFR other", b"350 ok"), ("RNTO f.bin", b"250 ok")], "XSHA256 f.bin", b"",
                 id="after a rename over the name"),
    pytest.param([("RNFR f.bin", b"350 ok"), ("RNTO g.bin", b"250 ok")], "XSHA256 f.bin",
                 other_name(b"f.bin", b"g.bin"), id="after its rename"),
    pytest.param([("NOOP", b"200 ok")], "SITE XSHA256 f.bin", b"", id="a SITE command"),
])
def test_a_command_that_names_no_transferred_file_is_not_judged(velk, between, command, err):
    velk.write("f.bin", PAYLOAD)
    steps, out, args = transfer(True)
    script = [HI] + steps
    console = greeted() + out
    for c, answer in between:
        script += [line(), send(answer + b"\r\n")]
        console += sending(c.encode()) + reply(answer)

    def remove(server):
        os.unlink(velk.path("f.bin"))  # nothing may try to read it

    script += [line(), call(remove), send(b"250 " + WRONG.encode() + b"\r\n")]
    report = os.path.join(velk.cwd, "r.jsonl")
    r = session(velk, script, args + [c for c, _ in between] + [command],
                settings(VELKFTP_REPORT=report))
    # (a command with blanks of more gets the warning of its own: None, not compared)
    r.check(console + sending(command.encode()) + reply(b"250 " + WRONG.encode()) + tail(0), 0,
            err=err)
    assert verdicts(read_report(report)) == []


def test_a_rename_of_the_part_file_is_followed(velk):
    # STOR name.part, RNFR name.part, RNTO name: the check of the final name is the upload's
    velk.write("f.bin", PAYLOAD)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
              send(b"226 done\r\n"), line(), send(b"350 ok\r\n"), line(), send(b"250 ok\r\n"),
              line(), send(b"250 " + WRONG.encode() + b"\r\n")]
    r = session(velk, script, ["PASV", "+f.bin", "STOR f.bin.part", "RNFR f.bin.part",
                               "RNTO f.bin", "XSHA256 f.bin"], settings())
    assert r.code == 33, r.out
    assert r.out.endswith(b"Checksum mismatch: the server's SHA-256 of f.bin is %s, the local "
                          b"file's is %s.\r\n" % (WRONG.encode(), SHA256.encode()) + tail(33))


def test_a_listing_is_no_transfer_to_check(velk):
    # after an NLST the transfer just made is the listing: an earlier STOR's file is not judged
    velk.write("f.bin", PAYLOAD)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
              send(b"226 done\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              dsend(b"f.bin\r\n"), dclose(), send(b"226 done\r\n"), line(),
              send(b"250 " + WRONG.encode() + b"\r\n")]
    r = session(velk, script, ["PASV", "+f.bin", "STOR f.bin", "PASV", "-list.txt", "NLST",
                               "XSHA256 f.bin"], settings())
    assert r.code == 0, r.out


def test_a_run_without_checksum_commands_reads_nothing_more(velk):
    # the classic transcript, and no report line of a check
    r, console, objects = checked(velk, True, "NOOP", b"200 ok")
    r.check(console + tail(0), 0, err=b"")
    assert verdicts(objects) == []


def test_the_report_keeps_whole_reply_lines(velk):
    long = b"250 " + b"x" * 300
    r, console, objects = checked(velk, True, "NOOP", long)
    assert r.code == 0
    # the command's line and the end line's last reply, both whole
    texts = [(o["event"], o["text"]) for o in objects if o.get("command") == "NOOP"]
    assert texts == [("command", long.decode()), ("end", long.decode())]
