"""Slips that would cost a file, against real servers: a transfer command that goes the other
way from the announced transfer, an upload of a local file that is missing, and a command-file
line too long to send whole. Each is refused before its command goes: a relay in front of the
control port shows that nothing went after the check, and both copies of the file keep every
byte. A run that makes no slip keeps the classic transcript and an empty standard error.
"""

import os

import pytest

from common import (LAST_RUN, NO_DIRECTION, VERB_TAB, cannot, long_line, slips, untyped,
                    wrong_way)
from conftest import (USER, PASSWORD, Relay, bye, download, echo, exchange, greeted, login,
                      login_text, passive, run_client, tail, upload)

SIZE = 300000  # the size of the files the slips were found with


def watched(server):
    """Return a relay in front of `server` and the server as the client sees it through it."""
    relay = Relay(server.port)
    return relay, relay.view(server)


def binary_login():
    """Return the commands and the console of a login and TYPE I."""
    return (login("user") + ["TYPE I"],
            greeted("args") + login_text("user") + exchange("TYPE I", echo(200)))


# announcement, transfer command, the line that ends the run
WRONG_WAYS = [
    pytest.param("-precious.tgz", "STOR precious.tgz",
                 wrong_way(b"STOR", b"-", b"precious.tgz"), id="STOR after -name"),
    pytest.param("+precious.tgz", "RETR precious.tgz",
                 wrong_way(b"RETR", b"+", b"precious.tgz"), id="RETR after +name"),
    pytest.param("+precious.tgz", "LIST", wrong_way(b"LIST", b"+", b"precious.tgz"),
                 id="LIST after +name"),
]


@pytest.mark.parametrize("announce, command, refused", WRONG_WAYS)
def test_transfer_the_other_way_touches_neither_copy(server, client_dir, announce, command,
                                                     refused):
    # -name with STOR would empty the local file and store an empty one; +name with RETR
    # or LIST would send the local file as the server's data
    local, remote = os.urandom(SIZE), os.urandom(SIZE)
    (client_dir / "precious.tgz").write_bytes(local)
    server.put("precious.tgz", remote).chmod(0o666)  # the login may write it
    relay, seen = watched(server)
    commands, head = binary_login()
    run = run_client(seen, commands + ["PASV", announce, command, "QUIT"], client_dir)
    relay.wait()
    run.check(head + passive(announce[0], "precious.tgz") + refused +
              tail(28, data_open=True), 28)
    assert (client_dir / "precious.tgz").read_bytes() == local
    assert (server.work / "precious.tgz").read_bytes() == remote
    assert relay.up.endswith(b"TYPE I\r\nPASV\r\n"), "sent after the check: %r" % relay.up[-40:]
    assert LAST_RUN["stderr"] == b""


@pytest.mark.parametrize("pasv", [True, False], ids=["after PASV", "no PASV"])
def test_upload_of_a_missing_file_leaves_the_servers_copy(server, client_dir, pasv):
    # the STOR would truncate keep.tgz before the client found it had nothing to send
    remote = os.urandom(SIZE)
    server.put("keep.tgz", remote).chmod(0o666)
    relay, seen = watched(server)
    commands, head = binary_login()
    opening = ["PASV"] if pasv else []
    run = run_client(seen, commands + opening + ["+missing.tgz", "STOR keep.tgz", "QUIT"],
                     client_dir)
    relay.wait()
    announced = (passive("+", "missing.tgz") if pasv else
                 b"Next transfer will send filename:missing.tgz.\r\n")
    run.check(head + announced + b"error opening file missing.tgz.\r\n" +
              tail(16, data_open=pasv), 16)
    assert (server.work / "keep.tgz").read_bytes() == remote
    assert not (client_dir / "missing.tgz").exists()
    assert relay.up.endswith(b"TYPE I\r\n" + (b"PASV\r\n" if pasv else b""))
    assert LAST_RUN["stderr"] == cannot(b"open", b"missing.tgz")


def test_long_command_file_line_stores_nothing(server, client_dir):
    # Cut at 128 characters, the line would store the upload under the first 123 characters
    # of its name, over the file that has that name.
    name = "n" * 130
    cut = ("STOR " + name)[:128][len("STOR "):]
    old, local = os.urandom(1000), os.urandom(SIZE)
    server.put(cut, old).chmod(0o666)
    (client_dir / "local.bin").write_bytes(local)
    relay, seen = watched(server)
    commands = login("user") + ["TYPE I", "PASV", "+local.bin", "STOR " + name, "QUIT"]
    run = run_client(seen, commands, client_dir, via="file")
    relay.wait()
    number = commands.index("STOR " + name) + 1
    run.check(greeted("file") + login_text("user") + exchange("TYPE I", echo(200)) +
              passive("+", "local.bin") + long_line(number, b"script.cmd") +
              tail(23, data_open=True), 23)
    assert sorted(p.name for p in server.work.iterdir()) == [cut]
    assert (server.work / cut).read_bytes() == old
    assert (client_dir / "local.bin").read_bytes() == local
    assert relay.up.endswith(b"TYPE I\r\nPASV\r\n")
    assert LAST_RUN["stderr"] == b""


@pytest.mark.parametrize("via", ["args", "file"])
def test_run_without_slips_keeps_the_classic_transcript(server, client_dir, via):
    # TYPE I, a transfer each way and a refusal: nothing for a diagnostic to say
    local, remote = os.urandom(SIZE), os.urandom(SIZE)
    (client_dir / "up.bin").write_bytes(local)
    server.put("down.bin", remote)
    commands = login("user") + ["TYPE I", "PASV", "+up.bin", "STOR up.bin", "PASV",
                                "-down.bin", "RETR down.bin", "DELE gone.txt", "QUIT"]
    run = run_client(server, commands, client_dir, via)
    run.check(greeted(via) + login_text("user") + exchange("TYPE I", echo(200)) +
              upload("up.bin", "STOR up.bin", SIZE) + download("down.bin", "RETR down.bin", SIZE) +
              exchange("DELE gone.txt", echo(550)) + tail(5), 5)
    assert LAST_RUN["stderr"] == b""
    assert (server.work / "up.bin").read_bytes() == local
    assert (client_dir / "down.bin").read_bytes() == remote


def test_transfers_without_type_warn_once(server, client_dir):
    # bytes that no line-end translation changes, so that the marks are the same either way
    payload = b"x" * 2500
    (client_dir / "a").write_bytes(payload)
    commands = login("user") + ["PASV", "+a", "STOR a", "PASV", "-b", "RETR a"]
    run = run_client(server, commands, client_dir)
    run.check(greeted("args") + login_text("user") + upload("a", "STOR a", 2500) +
              download("b", "RETR a", 2500) + tail(0), 0)
    assert LAST_RUN["stderr"] == untyped(b"STOR")
    assert (client_dir / "b").read_bytes() == payload


# --- proftpd splits a command on any blank ------------------------------------------------------

# announcement (None: none), the transfer command with a TAB, the line that ends the run, status
TAB_VERBS = [
    pytest.param("-victim.txt", "STOR\tvictim.txt", wrong_way(b"STOR", b"-", b"victim.txt"), 28,
                 id="STOR and a TAB after -name"),
    pytest.param(None, "STOR\tvictim.txt", NO_DIRECTION, 7, id="STOR and a TAB, nothing announced"),
    pytest.param("+victim.txt", " RETR victim.txt", wrong_way(b"RETR", b"+", b"victim.txt"), 28,
                 id="a blank before RETR after +name"),
]


@pytest.mark.parametrize("announce, command, refused, code", TAB_VERBS)
def test_proftpd_tab_after_the_verb_touches_neither_copy(proftpd, client_dir, announce, command,
                                                         refused, code):
    # proftpd answers "STOR<TAB>victim.txt" 150 and empties its copy (and the local one)
    local, remote = os.urandom(SIZE), os.urandom(SIZE)
    (client_dir / "victim.txt").write_bytes(local)
    proftpd.put("victim.txt", remote).chmod(0o666)
    relay, seen = watched(proftpd)
    commands, head = binary_login()
    announced = [announce] if announce else []
    run = run_client(seen, commands + ["PASV"] + announced + [command, "QUIT"], client_dir)
    relay.wait()
    shown = passive(announce[0], announce[1:]) if announce else passive_only()
    run.check(head + shown + refused + tail(code, data_open=True), code)
    assert (client_dir / "victim.txt").read_bytes() == local
    assert (proftpd.work / "victim.txt").read_bytes() == remote
    assert relay.up.endswith(b"TYPE I\r\nPASV\r\n"), "sent after the check: %r" % relay.up[-40:]
    assert LAST_RUN["stderr"] == b""


def passive_only():
    """Return a PASV that opened the data connection, with nothing announced after it."""
    return passive("+", "x").rsplit(b"Next transfer", 1)[0]


def test_proftpd_rest_with_a_tab_stores_nothing_from_the_wrong_byte(proftpd, client_dir):
    # proftpd takes "REST<TAB>100000" as 100000 and answers 350; an upload sent from byte 0
    # would land after byte 100000 of the server's copy, with status 0
    local, remote = os.urandom(SIZE), os.urandom(SIZE)
    (client_dir / "big.bin").write_bytes(local)
    proftpd.put("big.bin", remote).chmod(0o666)
    relay, seen = watched(proftpd)
    commands, head = binary_login()
    run = run_client(seen, commands + ["PASV", "+big.bin", "REST\t100000", "STOR big.bin", "QUIT"],
                     client_dir)
    relay.wait()
    run.check(head + passive("+", "big.bin") + exchange("REST\t100000", echo(350)) +
              b"Cannot resume from big.bin: the server took a REST whose offset is not plain "
              b"digits.\r\n" + tail(16, data_open=True), 16)
    assert (proftpd.work / "big.bin").read_bytes() == remote
    assert relay.up.endswith(b"REST\t100000\r\n")
    assert LAST_RUN["stderr"] == slips(b"REST\t100000", None, VERB_TAB)


@pytest.mark.parametrize("blanks", ["PASS\t", "pass\t"])
def test_proftpd_pass_with_a_tab_logs_in_masked(proftpd, client_dir, blanks):
    # proftpd logs in with "PASS<TAB>secret": the password must not reach the console
    run = run_client(proftpd, ["USER " + USER, blanks + PASSWORD, "CWD pub", "QUIT"], client_dir)
    run.check(greeted("args") + exchange("USER " + USER, echo(331)) +
              exchange(blanks + "********", echo(230)) + exchange("CWD pub", echo(250)) + bye(),
              0)
    assert LAST_RUN["stderr"] == slips(b"", (blanks + "********").encode(), VERB_TAB)
