"""Logins, control commands, listings and a failed download against real servers."""

import pytest

from conftest import (ANON_PASSWORD, OPEN, PASSWORD, USER, download_text, login,
                      login_replies, run_client)

END_OK = b"\r\nShutting down control connection...Done\r\nExiting with errorlevel 0.\r\n"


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
    assert run.code == code
    name = "anonymous" if who == "anonymous" else USER
    if code == 0:
        assert run.replies() == login_replies(who) + [("QUIT", [221])]
        assert run.out.endswith(b"< Read.\r\n" + END_OK)
    else:
        # the refusal ends the run: neither CWD nor QUIT is sent
        assert run.replies() == [("USER " + name, [331]), ("PASS ********", [530])]
        assert run.out.endswith(b"< Read.\r\n\r\nShutting down control connection...Done\r\n"
                                b"Exiting with errorlevel 5.\r\n")
    assert (password or PASSWORD).encode() not in run.out
    assert ANON_PASSWORD.encode() not in run.out


# Each command with the codes of its reply lines (multi-line replies count once).
COMMANDS = [
    ("MKD keep", [257]),
    ("MKD gone", [257]),
    ("CWD keep", [250]),
    ("PWD", [257]),
    ("CDUP", [250]),
    ("PWD", [257]),
    ("RMD gone", [250]),
    ("RNFR old.txt", [350]),
    ("RNTO new.txt", [250]),
    ("TYPE I", [200]),
    ("SIZE new.txt", [213]),
    ("DELE junk.txt", [250]),
    ("SYST", [215]),
    ("STAT", [211]),
    ("NOOP", [200]),
    ("HELP", [214]),
    ("QUIT", [221]),
]


@pytest.mark.parametrize("via", ["args", "file"])
@pytest.mark.parametrize("who", ["anonymous", "user"])
def test_commands(server, client_dir, who, via):
    server.put("old.txt", b"hello")
    server.put("junk.txt", b"x")
    run = run_client(server, login(who) + [c for c, _ in COMMANDS], client_dir, via)
    assert run.replies() == login_replies(who) + COMMANDS
    assert run.code == 0
    assert run.out.endswith(END_OK)
    # the server did what the commands asked
    assert sorted(p.name for p in server.work.iterdir()) == ["keep", "new.txt"]
    assert (server.work / "new.txt").read_bytes() == b"hello"
    assert run.reply_lines("SIZE new.txt") == [b"213 5"]
    pwd_in, pwd_out = [line for line in run.out.split(b"\r\n") if line.startswith(
        b'Reading control line...>257 "') and b" is the current directory" in line]
    assert b'/pub/keep" is the current directory' in pwd_in
    assert b'/pub" is the current directory' in pwd_out
    # multi-line replies: the first line opens with "211-"/"214-", the rest is read on
    for command, code in (("STAT", b"211"), ("HELP", b"214")):
        lines = run.reply_lines(command)
        assert len(lines) > 2 and lines[0].startswith(code + b"-") and lines[-1][:4] == code + b" "
    assert run.out.count(b"Ignoring non-response line\r\n") == sum(
        len(run.reply_lines(c)) - 1 for c in ("STAT", "HELP"))


def test_list_and_nlst(server, client_dir):
    server.put("alpha.txt", b"abc")
    server.put("beta.bin", b"\0" * 2000)
    commands = login("user") + ["PASV", "-list.txt", "LIST", "PASV", "-nlst.txt", "NLST", "QUIT"]
    run = run_client(server, commands, client_dir)
    assert run.replies() == login_replies("user") + [
        ("PASV", [227]), ("LIST", [OPEN, 226]),
        ("PASV", [227]), ("NLST", [OPEN, 226]), ("QUIT", [221])]
    assert run.code == 0
    assert run.out.endswith(END_OK)
    listing = (client_dir / "list.txt").read_bytes()
    names = (client_dir / "nlst.txt").read_bytes()
    assert download_text("list.txt", len(listing)) in run.out
    assert download_text("nlst.txt", len(names)) in run.out
    assert names.endswith(b"\r\n")
    assert sorted(names.split(b"\r\n")[:-1]) == [b"alpha.txt", b"beta.bin"]
    rows = listing.split(b"\r\n")
    assert rows[-1] == b"" and len(rows) == 3
    assert any(r.endswith(b" alpha.txt") and b" 3 " in r for r in rows)
    assert any(r.endswith(b" beta.bin") and b" 2000 " in r for r in rows)
    # the data connection went to the control connection's peer, as the reply named
    assert b"PASV address [" not in run.out
    assert run.out.count(b"Connecting data socket to address=[127.0.0.1] port=[") == 2


@pytest.mark.parametrize("via", ["args", "file"])
def test_retr_missing_file(server, client_dir, via):
    commands = login("user") + ["PASV", "-gone.txt", "RETR gone.txt", "QUIT"]
    run = run_client(server, commands, client_dir, via)
    assert run.code == 5
    assert run.replies() == login_replies("user") + [("PASV", [227]), ("RETR gone.txt", [550])]
    assert b"Next transfer will recieve filename:gone.txt.\r\nSending >RETR gone.txt<" in run.out
    # the data connection PASV opened is still open and is shut down at the end
    assert run.out.endswith(b"< Read.\r\n\r\nShutting down control connection...Done\r\n"
                            b"\r\nShutting down data connection...Done\r\n"
                            b"Exiting with errorlevel 5.\r\n")
    assert not (client_dir / "gone.txt").exists()
