"""Slips that would cost a file, refused before anything of them is sent: a transfer command
that goes the other way from the announced transfer (28), an upload with nothing announced
(7), an upload whose local file cannot be opened (16), a command-file line too long to send
whole (23); and local names past 12 characters with VELKFTP_LONG_NAMES=1.

Every refusal leaves the local file and the server's copy as they were: the server script
reads no line after the check, and what the client sent is compared byte for byte.
"""

import os

import pytest

from common import (COMMENT, DOUBLE, EMPTY, HI, LAST_RUN, LEADING, NAME_HINT, NO_DIRECTION,
                    PASV_OK, TAB, TRAILING, VERB_TAB, cannot, data, from_file, greeted, long_line, marks,
                    run_binary, slips, untyped, wrong_way)
from fakeftp import (BANNER, DOWNLOAD_DONE, UPLOAD_DONE, accept, call, dclose, drecv, dsend, line,
                     pasv, reply, send, sending, tail)
from test_resume import announced

PRECIOUS = data(300000, 41)  # the local file a slip must never touch

# The server opens the data connection and then reads no further line: whatever the client
# would send after its check ends the script with an error. The data connection must carry
# nothing and end with a reset, as every data connection that no transfer ended well.
OPEN_AND_WATCH = [HI, line(), pasv(), accept(), drecv(reset_ok=True)]


def check_untouched(r, velk, name):
    """Assert that local file `name` still holds PRECIOUS and nothing moved on the data
    connection."""
    assert velk.read(name) == PRECIOUS
    assert r.uploads == [b""], "bytes moved on the data connection"
    assert r.server.data_ends == ["reset"]


# --- the direction of the transfer command -------------------------------------------------------

# announcement (None: none), the command, the line that ends the run, exit code
WAYS = [
    pytest.param("-precious.tgz", "STOR pub/precious.tgz",
                 wrong_way(b"STOR", b"-", b"precious.tgz"), 28, id="STOR after -name"),
    pytest.param("-precious.tgz", "stor precious.tgz",
                 wrong_way(b"STOR", b"-", b"precious.tgz"), 28, id="lower-case stor after -name"),
    pytest.param("-precious.tgz", "StOu", wrong_way(b"STOU", b"-", b"precious.tgz"), 28,
                 id="STOU alone after -name"),
    pytest.param("-precious.tgz", "APPE log", wrong_way(b"APPE", b"-", b"precious.tgz"), 28,
                 id="APPE after -name"),
    pytest.param("+precious.tgz", "RETR pub/precious.tgz",
                 wrong_way(b"RETR", b"+", b"precious.tgz"), 28, id="RETR after +name"),
    pytest.param("+precious.tgz", "LIST", wrong_way(b"LIST", b"+", b"precious.tgz"), 28,
                 id="LIST after +name"),
    pytest.param("+precious.tgz", "nlst -a", wrong_way(b"NLST", b"+", b"precious.tgz"), 28,
                 id="lower-case nlst with an argument after +name"),
    pytest.param("+precious.tgz", "MLSD pub", wrong_way(b"MLSD", b"+", b"precious.tgz"), 28,
                 id="MLSD after +name"),
    # the server would truncate its copy before it found no data to take
    pytest.param(None, "STOR precious.tgz", NO_DIRECTION, 7, id="STOR with nothing announced"),
    pytest.param(None, "appe precious.tgz", NO_DIRECTION, 7, id="appe with nothing announced"),
    pytest.param(None, "STOU", NO_DIRECTION, 7, id="STOU with nothing announced"),
    # the verb is the first word as a server splits it: a TAB or blanks before it change nothing
    pytest.param("-precious.tgz", "STOR\tprecious.tgz",
                 wrong_way(b"STOR", b"-", b"precious.tgz"), 28, id="STOR and a TAB after -name"),
    pytest.param("+precious.tgz", " LIST", wrong_way(b"LIST", b"+", b"precious.tgz"), 28,
                 id="a blank before LIST after +name"),
    pytest.param("+precious.tgz", "\t retr\tprecious.tgz",
                 wrong_way(b"RETR", b"+", b"precious.tgz"), 28,
                 id="blanks before retr and a TAB after +name"),
    pytest.param(None, "STOR\tprecious.tgz", NO_DIRECTION, 7, id="STOR and a TAB, nothing announced"),
    pytest.param(None, "  APPE precious.tgz", NO_DIRECTION, 7,
                 id="blanks before APPE, nothing announced"),
]


@pytest.mark.parametrize("announce, command, refused, code", WAYS)
def test_transfer_command_checked_before_it_is_sent(velk, announce, command, refused, code):
    velk.write("precious.tgz", PRECIOUS)
    args = ["PASV"] + ([announce] if announce else []) + [command, "QUIT"]
    r = velk.session(OPEN_AND_WATCH, args)
    shown = announced(announce[:1].encode(), announce[1:].encode()) if announce else b""
    # nothing went out after the check: no TYPE warning either
    r.check(greeted() + PASV_OK + shown + refused + tail(code, data_open=True), code,
            b"PASV\r\n", b"")
    check_untouched(r, velk, "precious.tgz")


def test_wrong_way_in_a_command_file_ends_the_run(velk):
    velk.write("precious.tgz", PRECIOUS)
    velk.write("c", b"TYPE I\nPASV\n-precious.tgz\nSTOR precious.tgz\nQUIT\n")
    r = velk.session([HI, line(), send(b"200 binary\r\n"), line(), pasv(), accept(),
                      drecv(reset_ok=True)], ["!c", "QUIT"])
    r.check(greeted() + from_file(b"c", sending(b"TYPE I") + reply(b"200 binary") + PASV_OK +
                                  announced(b"-", b"precious.tgz") +
                                  wrong_way(b"STOR", b"-", b"precious.tgz")) +
            tail(28, data_open=True), 28, b"TYPE I\r\nPASV\r\n", b"")
    check_untouched(r, velk, "precious.tgz")


# announcement, a command whose first word only begins like a transfer verb: the classic path,
# sent as it stands (the server refuses it)
NOT_TRANSFERS = [
    pytest.param("-precious.tgz", "STORE precious.tgz", id="STORE"),
    pytest.param("+precious.tgz", "RETRprecious.tgz", id="RETR run together"),
    pytest.param(None, "XSTOR precious.tgz", id="XSTOR"),
]


@pytest.mark.parametrize("announce, command", NOT_TRANSFERS)
def test_other_verbs_keep_the_classic_path(velk, announce, command):
    velk.write("precious.tgz", PRECIOUS)
    script = [HI, line(), pasv(), line(), send(b"500 unknown\r\n"), accept(),
              drecv(reset_ok=True)]
    args = ["PASV"] + ([announce] if announce else []) + [command]
    r = velk.session(script, args)
    shown = announced(announce[:1].encode(), announce[1:].encode()) if announce else b""
    r.check(greeted() + PASV_OK + shown + sending(command.encode()) + reply(b"500 unknown") +
            tail(5, data_open=True), 5, b"PASV\r\n" + command.encode() + b"\r\n", b"")
    check_untouched(r, velk, "precious.tgz")


def test_transfer_that_matches_its_announcement_goes(velk):
    # the check lets the right way through, both ways and in any letter case
    velk.write("up", PRECIOUS[:2500])
    script = ([HI, line(), send(b"200 binary\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
               accept(), drecv(), send(b"226 stored\r\n"), line(), pasv(), line(),
               send(b"150 go\r\n"), accept(), dsend(PRECIOUS[:1500]), dclose(),
               send(b"226 sent\r\n")])
    r = velk.session(script, ["TYPE I", "PASV", "+up", "stor up", "PASV", "-down", "Retr up"])
    r.check(greeted() + sending(b"TYPE I") + reply(b"200 binary") + PASV_OK +
            announced(b"+", b"up") + sending(b"stor up") + reply(b"150 go") +
            b"Reading from up..." + marks(2500) + UPLOAD_DONE + reply(b"226 stored") + PASV_OK +
            announced(b"-", b"down") + sending(b"Retr up") + reply(b"150 go") +
            b"Writing to down..." + marks(1500) + DOWNLOAD_DONE + reply(b"226 sent") + tail(0),
            0, b"TYPE I\r\nPASV\r\nstor up\r\nPASV\r\nRetr up\r\n", b"")
    assert r.uploads == [PRECIOUS[:2500]]
    assert velk.read("down") == PRECIOUS[:1500]


# --- the upload's local file, opened before its command ------------------------------------------

# arguments before the STOR, its announcement, what the server sent before: a PASV or none
MISSING = [
    pytest.param(["PASV"], "+missing.tgz", id="after PASV"),
    pytest.param([], "+missing.tgz", id="no PASV"),
    pytest.param(["PASV"], "+nodir/f", id="missing directory"),
    pytest.param(["PASV"], "+", id="no name"),
]


@pytest.mark.parametrize("before, announce", MISSING)
def test_upload_of_missing_file_is_never_sent(velk, before, announce):
    # The server would truncate its copy at the STOR (with no PASV, pyftpdlib does so too).
    name = announce[1:].encode()
    script = OPEN_AND_WATCH if before else [HI]
    r = velk.session(script, before + [announce, "STOR pub/keep.tgz", "QUIT"])
    r.check(greeted() + (PASV_OK if before else b"") + announced(b"+", name) +
            b"error opening file " + name + b".\r\n" + tail(16, data_open=bool(before)), 16,
            b"PASV\r\n" if before else b"", cannot(b"open", name))
    if before:
        assert r.uploads == [b""] and r.server.data_ends == ["reset"]
    assert sorted(os.listdir(velk.cwd)) == [], "nothing made locally"


def test_upload_reads_the_file_it_opened_before_its_command(velk):
    # Opened before the STOR went, the file stays open for the transfer: a name removed
    # between the STOR and its 150 still uploads what the check found.
    velk.write("f", PRECIOUS[:3000])
    script = [HI, line(), pasv(), line(), call(lambda server: os.unlink(velk.path("f"))),
              send(b"150 go\r\n"), accept(), drecv(), send(b"226 stored\r\n")]
    r = velk.session(script, ["PASV", "+f", "STOR f"])
    r.check(greeted() + PASV_OK + announced(b"+", b"f") + sending(b"STOR f") + reply(b"150 go") +
            b"Reading from f..." + marks(3000) + UPLOAD_DONE + reply(b"226 stored") + tail(0), 0,
            b"PASV\r\nSTOR f\r\n", untyped(b"STOR"))
    assert r.uploads == [PRECIOUS[:3000]]


# --- command-file lines too long to send whole ---------------------------------------------------

def test_long_command_file_line_is_never_sent(velk):
    # Cut at 128 characters, the STOR would store the file under the first 119 of its name.
    velk.write("local.bin", PRECIOUS)
    stor = b"STOR pub/" + b"n" * 130
    velk.write("c", b"TYPE I\r\nPASV\r\n+local.bin\r\n" + stor + b"\r\nQUIT\r\n")
    r = velk.session([HI, line(), send(b"200 binary\r\n"), line(), pasv(), accept(),
                      drecv(reset_ok=True)], ["!c", "QUIT"])
    r.check(greeted() + from_file(b"c", sending(b"TYPE I") + reply(b"200 binary") + PASV_OK +
                                  announced(b"+", b"local.bin") + long_line(4, b"c")) +
            tail(23, data_open=True), 23, b"TYPE I\r\nPASV\r\n", b"")
    check_untouched(r, velk, "local.bin")


# --- long local names ----------------------------------------------------------------------------

NAME40 = "a-local-file-name-of-forty-characters.gz"


def test_long_names_work_both_ways(velk):
    assert len(NAME40) == 40
    payload = data(2500, 42)
    velk.write(NAME40, payload)
    script = [HI, line(), send(b"200 binary\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
              accept(), drecv(), send(b"226 stored\r\n"), line(), pasv(), line(),
              send(b"150 go\r\n"), accept(), dsend(payload[::-1]), dclose(),
              send(b"226 sent\r\n")]
    back = "back-" + NAME40[5:]
    r = velk.session(script, ["TYPE I", "PASV", "+" + NAME40, "STOR x", "PASV", "-" + back,
                              "RETR x"], env={"VELKFTP_LONG_NAMES": "1"})
    up, down = NAME40.encode(), back.encode()
    r.check(greeted() + sending(b"TYPE I") + reply(b"200 binary") + PASV_OK +
            announced(b"+", up) + sending(b"STOR x") + reply(b"150 go") + b"Reading from " +
            up + b"..." + marks(2500) + UPLOAD_DONE + reply(b"226 stored") + PASV_OK +
            announced(b"-", down) + sending(b"RETR x") + reply(b"150 go") + b"Writing to " +
            down + b"..." + marks(2500) + DOWNLOAD_DONE + reply(b"226 sent") + tail(0), 0,
            b"TYPE I\r\nPASV\r\nSTOR x\r\nPASV\r\nRETR x\r\n", b"")
    assert r.uploads == [payload]
    assert velk.read(back) == payload[::-1]


# VELKFTP_LONG_NAMES (None: unset), the name's length, the console, standard error
LIMITS = [
    pytest.param(None, 12, None, b"", id="12 without the setting"),
    pytest.param(None, 13, b"Filename must be 12 chars or less.\r\n", NAME_HINT,
                 id="13 without the setting"),
    pytest.param(None, 40, b"Filename must be 12 chars or less.\r\n", NAME_HINT,
                 id="40 without the setting"),
    pytest.param("0", 13, b"Filename must be 12 chars or less.\r\n", NAME_HINT, id="set to 0"),
    pytest.param("yes", 13, b"Filename must be 12 chars or less.\r\n", NAME_HINT,
                 id="set to yes"),
    pytest.param("", 13, b"Filename must be 12 chars or less.\r\n", NAME_HINT, id="set empty"),
    pytest.param("1", 13, None, b"", id="13 with the setting"),
    pytest.param("1", 4095, None, b"", id="4095 with the setting"),
    pytest.param("1", 4096, b"Filename must be 4095 chars or less.\r\n", b"",
                 id="4096 with the setting"),
]


@pytest.mark.parametrize("sign", ["+", "-"])
@pytest.mark.parametrize("setting, length, refused, err", LIMITS)
def test_local_name_limit(velk, setting, length, refused, err, sign):
    name = ("d/" * length)[:length - 1] + "f"  # a path, as a long name is
    env = {} if setting is None else {"VELKFTP_LONG_NAMES": setting}
    if refused is None:
        r = velk.session([HI, line(), send(b"200 ok\r\n")], [sign + name, "NOOP"], env=env)
        r.check(greeted() + announced(sign.encode(), name.encode()) + sending(b"NOOP") +
                reply(b"200 ok") + tail(0), 0, b"NOOP\r\n", err)
    else:
        r = velk.session([HI], [sign + name, "NOOP"], env=env)
        r.check(greeted() + refused + tail(22), 22, b"", err)


def test_reason_gives_a_long_name_whole(velk):
    # a long name must not crowd the system's reason out of its line
    name = "/".join(["d" * 99] * 11).encode()  # 1099 characters; no such directory
    r = velk.session([HI], [b"+" + name, "STOR x"], env={"VELKFTP_LONG_NAMES": "1"})
    r.check(greeted() + announced(b"+", name) + b"error opening file " + name + b".\r\n" +
            tail(16), 16, b"", cannot(b"open", name))


# --- what a server may read otherwise than its writer meant ---------------------------------------

# arguments, the position of the one that holds a line break
LINE_BREAKS = [
    pytest.param(["NOOP\nDELE victim.txt"], 4, id="LF: a second command"),
    pytest.param(["NOOP", "NOOP\r\nDELE victim.txt"], 5, id="CR LF"),
    pytest.param(["-local.txt", "NOOP\rSTOR victim.txt"], 5, id="CR after an announcement"),
    pytest.param(["NOOP", "!c", "RETR f\n"], 6, id="a trailing LF, after a command file"),
    pytest.param(["PASS s3cr3t\nDELE x"], 4, id="in a PASS"),
]


@pytest.mark.parametrize("args, position", LINE_BREAKS)
def test_line_break_ends_the_run_before_it_connects(velk, args, position):
    # vsftpd deletes victim.txt for "NOOP\nDELE victim.txt" and every later reply is off by one
    from reportlib import Listener
    velk.write("c", b"NOOP\n")
    velk.write("local.txt", PRECIOUS)
    listener = Listener()
    try:
        out, code = run_binary(["127.0.0.1", str(listener.port), "5"] + args, velk.cwd)
        assert not listener.connected(), "the run connected"
    finally:
        listener.close()
    assert out == (BANNER + b"IP=[127.0.0.1], PORT=[%d] TIMEOUT=[5]\r\n" % listener.port +
                   b"Checking for TCP/IP stack...\r\n" +
                   b"Argument %d holds a line break: the server would read it as two "
                   b"commands.\r\n" % position)
    assert code == 32
    assert LAST_RUN["stderr"] == b""
    assert b"s3cr3t" not in out
    assert velk.read("local.txt") == PRECIOUS


# a command, how the console shows it, its warnings: it still goes as it stands
BLANKS = [
    pytest.param("DELE f011.dat ", None, (TRAILING,), id="a trailing space"),
    pytest.param("DELE f011.dat\t", None, (TRAILING,), id="a trailing TAB"),
    pytest.param("RNFR  f008.dat", None, (DOUBLE,), id="two spaces after the verb"),
    pytest.param("SITE CHMOD  644 f", None, (DOUBLE,), id="two spaces between arguments"),
    pytest.param("TYPE I   # binary", None, (DOUBLE, COMMENT), id="a comment after the command"),
    pytest.param("  # comment", None, (LEADING, COMMENT), id="an indented comment"),
    pytest.param(" NOOP", None, (LEADING,), id="a blank before the verb"),
    pytest.param("DELE\tf", None, (VERB_TAB,), id="a TAB after the verb"),
    pytest.param("SITE CHMOD\t644 f", None, (TAB,), id="a TAB between arguments"),
    pytest.param("\tPASS  s3cr3t ", b"\tPASS ********", (LEADING, TRAILING, DOUBLE),
                 id="a PASS, masked in the warnings"),
    pytest.param("SITE a#b", None, (), id="a '#' inside a word"),
    pytest.param("MKD a b", None, (), id="single spaces"),
]


@pytest.mark.parametrize("command, shown, kinds", BLANKS)
def test_blanks_are_warned_and_sent_as_they_stand(velk, command, shown, kinds):
    r = velk.session([HI, line(), send(b"200 ok\r\n")], [command])
    r.check(greeted() + sending(shown or command.encode()) + reply(b"200 ok") + tail(0), 0,
            command.encode() + b"\r\n", slips(command.encode(), shown, *kinds))
    assert b"s3cr3t" not in r.out + r.err


def test_empty_command_is_warned_and_sent(velk):
    # "$VAR" unset: the bare line end goes as the classic client sent it
    r = velk.session([HI, line(), send(b"200 ok\r\n"), line(), send(b"500 empty\r\n")],
                     ["NOOP", ""])
    r.check(greeted() + sending(b"NOOP") + reply(b"200 ok") + sending(b"") +
            reply(b"500 empty") + tail(5), 5, b"NOOP\r\n\r\n", EMPTY)


# VELKFTP_LONG_NAMES (None: unset), the name's length in a command-file line after its sign, the
# line that ends the run (None: it runs)
FILE_LINES = [
    pytest.param("1", 142, None, id="a 143-character line with the setting"),
    pytest.param("1", 4095, None, id="a sign and 4095 characters with the setting"),
    pytest.param("1", 4096, b"Line 1 of command file c is longer than 4096 characters.\r\n",
                 id="a sign and 4096 characters with the setting"),
    pytest.param(None, 142, b"Line 1 of command file c is longer than 128 characters.\r\n",
                 id="a 143-character line without the setting"),
]


@pytest.mark.parametrize("setting, length, refused", FILE_LINES)
def test_long_name_in_a_command_file(velk, setting, length, refused):
    # what an argument may announce, a command-file line may announce too
    name = ("/" + "d" * 98) * (length // 99) + "/" + "f" * (length % 99 - 1)
    assert len(name) == length
    velk.write("c", b"+" + name.encode() + b"\nNOOP\n")
    env = {} if setting is None else {"VELKFTP_LONG_NAMES": setting}
    if refused is None:
        r = velk.session([HI, line(), send(b"200 ok\r\n")], ["!c"], env=env)
        r.check(greeted() + from_file(b"c", announced(b"+", name.encode()) + sending(b"NOOP") +
                                      reply(b"200 ok")) + tail(0), 0, b"NOOP\r\n", b"")
    else:
        r = velk.session([HI], ["!c"], env=env)
        r.check(greeted() + from_file(b"c", refused) + tail(23), 23, b"", b"")
