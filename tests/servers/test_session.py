"""Logins, control commands, listings and a failed download against real servers."""

import pytest

from conftest import (ANON_PASSWORD, PASSWORD, USER, bye, download, echo, exchange, greeted,
                      login, login_text, multiline, passive, run_client, tail)


# who, password (None: the right one), how the commands reach the client, exit code
@pytest.mark.parametrize("who,password,via,code", [
    ("anonymous", None, "args", 0),
    ("user", None, "args", 0),
    ("user", None, "file", 0),
    ("user", "wrong-pw", "args", 5),
    ("user", "wrong-pw", "file", 5),
])
def test_login(server, client_dir, who, password, via, code):
    run = run_client(server, login(who, password) + ["QUIT"], client_dir, via)
    if code == 0:
        run.check(greeted(via) + login_text(who) + bye(), 0)
    else:
        # the refusal ends the run: neither CWD nor QUIT is sent
        run.check(greeted(via) + exchange("USER " + USER, echo(331)) +
                  exchange("PASS ********", echo(530)) + tail(code), code)
    assert (password or PASSWORD).encode() not in run.out
    assert ANON_PASSWORD.encode() not in run.out


# Each command with the echo of its reply; the multi-line ones are read on to their last line.
COMMANDS = [
    ("MKD keep", echo(257)),
    ("MKD gone", echo(257)),
    ("CWD keep", echo(250)),
    ("PWD", echo(257)),
    ("CDUP", echo(250)),
    ("PWD", echo(257)),
    ("RMD gone", echo(250)),
    ("RNFR old.txt", echo(350)),
    ("RNTO new.txt", echo(250)),
    ("TYPE I", echo(200)),
    ("SIZE new.txt", echo(213)),
    ("DELE junk.txt", echo(250)),
    ("SYST", echo(215)),
    ("STAT", multiline(211)),
    ("NOOP", echo(200)),
    ("HELP", multiline(214)),
    ("QUIT", echo(221)),
]


@pytest.mark.parametrize("via", ["args", "file"])
@pytest.mark.parametrize("who", ["anonymous", "user"])
def test_commands(server, client_dir, who, via):
    server.put("old.txt", b"hello")
    server.put("junk.txt", b"x")
    run = run_client(server, login(who) + [c for c, _ in COMMANDS], client_dir, via)
    run.check(greeted(via) + login_text(who) + b"".join(exchange(c, e) for c, e in COMMANDS) +
              tail(0), 0)
    # the server did what the commands asked
    assert sorted(p.name for p in server.work.iterdir()) == ["keep", "new.txt"]
    assert (server.work / "new.txt").read_bytes() == b"hello"
    assert run.reply_lines("SIZE new.txt") == [b"213 5"]
    pwd_in, pwd_out = [line for line in run.out.split(b"\r\n") if line.startswith(
        b'Reading control line...>257 "') and b" is the current directory" in line]
    assert b'/pub/keep" is the current directory' in pwd_in
    assert b'/pub" is the current directory' in pwd_out


def test_list_and_nlst(server, client_dir):
    server.put("alpha.txt", b"abc")
    server.put("beta.bin", b"\0" * 2000)
    commands = login("user") + ["PASV", "-list.txt", "LIST", "PASV", "-nlst.txt", "NLST", "QUIT"]
    run = run_client(server, commands, client_dir)
    listing = (client_dir / "list.txt").read_bytes()
    names = (client_dir / "nlst.txt").read_bytes()
    # the data connections go to the control connection's peer, as the replies named: no
    # "PASV address [...] ignored" line
    run.check(greeted("args") + login_text("user") + download("list.txt", "LIST", len(listing)) +
              download("nlst.txt", "NLST", len(names)) + bye(), 0)
    assert names.endswith(b"\r\n")
    assert sorted(names.split(b"\r\n")[:-1]) == [b"alpha.txt", b"beta.bin"]
    rows = listing.split(b"\r\n")
    assert rows[-1] == b"" and len(rows) == 3
    assert any(r.endswith(b" alpha.txt") and b" 3 " in r for r in rows)
    assert any(r.endswith(b" beta.bin") and b" 2000 " in r for r in rows)


@pytest.mark.parametrize("via", ["args", "file"])
def test_retr_missing_file(server, client_dir, via):
    commands = login("user") + ["PASV", "-gone.txt", "RETR gone.txt", "QUIT"]
    run = run_client(server, commands, client_dir, via)
    # the refusal ends the run; the data connection PASV opened is still open and is shut
    # down after the control connection
    run.check(greeted(via) + login_text("user") + passive("-", "gone.txt") +
              exchange("RETR gone.txt", echo(550)) + tail(5, data_open=True), 5)
    assert not (client_dir / "gone.txt").exists()
