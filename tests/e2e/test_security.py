"""Secrets and hostile servers: the password stays off the console, server bytes cannot drive
the terminal, and a 227 reply cannot send the data connection to another host."""

import os

import pytest

from common import (HI, PROMPT, TOO_SHORT, Fifo, from_file, greeted, long_line, loopback_only,
                    printable_only)
from fakeftp import (DOWNLOAD_DONE, NOT_READY, READY, TIMED_OUT, UPLOAD_DONE, accept, close,
                     dclose, drecv, dsend, head, ignored, line, opened, pasv, reply, reset, send,
                     sending, shown, tail)


# --- the password -------------------------------------------------------------------------------

SECRET = b"Zq9-s3cr3t"


def fed(name, payload):
    """A placeholder step: feed the FIFO `name` of the run's directory with `payload`."""
    return ("feed", name, payload)


LOGIN = [line(), send(b"331 need pass\r\n")]
LOGGED = sending(b"USER u") + reply(b"331 need pass")

# local files (None: a FIFO), server script after the greeting, arguments, bytes sent, console
# after the greeting, exit code
PASSWORDS = [
    pytest.param({}, LOGIN + [line(), send(b"530 Login incorrect.\r\n")],
                 ["USER u", b"PASS " + SECRET], b"USER u\r\nPASS " + SECRET + b"\r\n",
                 LOGGED + sending(b"PASS ********") + reply(b"530 Login incorrect."), 5,
                 id="argument, wrong password"),
    pytest.param({}, LOGIN + [line(), close()], ["USER u", b"pass " + SECRET],
                 b"USER u\r\npass " + SECRET + b"\r\n",
                 LOGGED + sending(b"pass ********") + PROMPT + TOO_SHORT, 4,
                 id="argument, server closes after PASS"),
    pytest.param({}, [line()], [b"PASS " + SECRET], b"PASS " + SECRET + b"\r\n",
                 sending(b"PASS ********") + PROMPT + TIMED_OUT, 4,
                 id="argument, time-out after PASS"),
    pytest.param({}, [line(), reset()], [b"PaSs " + SECRET], b"PaSs " + SECRET + b"\r\n",
                 sending(b"PaSs ********") + PROMPT + b"< error on read:-1\r\n", 4,
                 id="argument, reset after PASS"),
    pytest.param({"gate": None}, [line(), send(b"200 ok\r\n"), reset(), fed("gate", b"\n")],
                 ["NOOP", "!gate", b"PASS " + SECRET], b"NOOP\r\n",
                 sending(b"NOOP") + reply(b"200 ok") + from_file(b"gate") +
                 b"Sending >PASS ********<...Error -1.\r\n", 20, id="argument, send fails"),
    pytest.param({"c": b"USER u\nPASS " + SECRET + b"\n"},
                 LOGIN + [line(), send(b"530 Login incorrect.\r\n")], ["!c"],
                 b"USER u\r\nPASS " + SECRET + b"\r\n",
                 from_file(b"c", LOGGED, sending(b"PASS ********"),
                           reply(b"530 Login incorrect.")), 5, id="file, wrong password"),
    pytest.param({"c": b"pass " + SECRET + b"\r\n"}, [line(), close()], ["!c"],
                 b"pass " + SECRET + b"\r\n",
                 from_file(b"c", sending(b"pass ********"), PROMPT, TOO_SHORT), 4,
                 id="file, server closes after PASS"),
    pytest.param({"c": b"PASS " + SECRET}, [line()], ["!c"], b"PASS " + SECRET + b"\r\n",
                 from_file(b"c", sending(b"PASS ********"), PROMPT, TIMED_OUT), 4,
                 id="file, time-out after PASS"),
    pytest.param({"fifo": None},
                 [line(), send(b"200 ok\r\n"), reset(), fed("fifo", b"PASS " + SECRET + b"\n")],
                 ["NOOP", "!fifo"], b"NOOP\r\n",
                 sending(b"NOOP") + reply(b"200 ok") + from_file(b"fifo") +
                 b"Sending >PASS ********<...Error -1.\r\n", 20, id="file, send fails"),
    # the line that ends the run names its number, never its text
    pytest.param({"c": b"pass " + SECRET * 20 + b"\n"}, [], ["!c"], b"",
                 from_file(b"c", long_line(1, b"c")), 23, id="file, line over 128 not sent"),
    pytest.param({"c": b"pass " + SECRET * 12 + b"abc\n"}, [line(), send(b"230 in\r\n")],
                 ["!c"], b"pass " + SECRET * 12 + b"abc\r\n",
                 from_file(b"c", sending(b"pass ********"), reply(b"230 in")), 0,
                 id="file, line of 128 sent whole"),
]


@pytest.mark.parametrize("files, script, args, sent, out, code", PASSWORDS)
def test_password_never_on_console(velk, files, script, args, sent, out, code):
    fifos = {}
    for name, content in files.items():
        if content is None:
            fifos[name] = Fifo(velk.path(name))
        else:
            velk.write(name, content)
            os.chmod(velk.path(name), 0o600)  # as users are told for a file with a password
    steps = [fifos[s[1]].write(s[2], last=True) if s[0] == "feed" else s for s in script]
    r = velk.session([HI] + steps, args, timeout="1")
    assert SECRET not in r.out and SECRET[:4] not in r.out
    r.check(greeted(b"1") + out + tail(code), code, sent)


def test_password_not_shown_when_greeting_fails(velk):
    r = velk.session([send(b"421 busy\r\n")], ["USER u", b"PASS " + SECRET], timeout="1")
    assert SECRET not in r.out
    r.check(head(b"1") + reply(b"421 busy") + NOT_READY + tail(5), 5, b"")


# --- bytes a terminal would interpret -----------------------------------------------------------

ALL_BYTES = bytes(b for b in range(256) if b not in (10, 13))
ESCAPES = b"\x1b[2J\x1b]0;owned\x07\x9b31m\x00\x08\x7f\xff\x80\x1bP+q\x1b\\"
ADDRESS = b"\x1b[2J,\x07\x08,\x7f\x9b,\xff\x80"  # 13 characters once the commas are dots
PASV_NASTY = b"227 x (" + ADDRESS + b",{p1},{p2}) \x1b[0m\x07\x9b"

# server script, arguments, bytes sent, console after the head, exit code
HOSTILE = [
    pytest.param([send(b"220 " + ALL_BYTES + b"\r\n")], [], b"",
                 reply(shown(b"220 " + ALL_BYTES)) + READY + tail(0), 0,
                 id="every byte value in the greeting"),
    pytest.param([send(b"220-" + ESCAPES + b"\r\n220 ok\r\n")], [], b"",
                 ignored(shown(b"220-" + ESCAPES)) + reply(b"220 ok") + READY + tail(0), 0,
                 id="escape sequences in a non-response line"),
    pytest.param([send(b"\x1b\x07\r\n")], [], b"",
                 PROMPT + b"[unprintable 27][unprintable 7]" + TOO_SHORT + NOT_READY + tail(4),
                 4, id="control bytes in a short line"),
    pytest.param([send(b"220 \x1b[31m\x9b")], [], b"",
                 PROMPT + b"220 [unprintable 27][31m[unprintable -101]" + TIMED_OUT + NOT_READY +
                 tail(4), 4, id="escape sequence in a line cut by the time-out"),
    pytest.param([HI, line(), send(b"530 " + ESCAPES + b"\r\n")], ["NOOP"],
                 b"NOOP\r\n", reply(b"220 hi") + READY + sending(b"NOOP") +
                 reply(shown(b"530 " + ESCAPES)) + tail(5), 5, id="escape sequences in a 530"),
    pytest.param([HI, line(), pasv(PASV_NASTY + b"\r\n"), line(),
                  send(b"150 go\r\n"), accept(), dsend(b"xyz"), dclose(),
                  send(b"226 done\r\n")], ["PASV", "-f", "RETR f"], b"PASV\r\nRETR f\r\n",
                 reply(b"220 hi") + READY + sending(b"PASV") + reply(shown(PASV_NASTY)) +
                 opened(shown(ADDRESS.replace(b",", b"."))) +
                 b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                 reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE + reply(b"226 done") +
                 tail(0), 0, id="control bytes in the 227 address field"),
]


@pytest.mark.parametrize("script, args, sent, out, code", HOSTILE)
def test_server_bytes_never_reach_console_raw(velk, script, args, sent, out, code):
    r = velk.session(script, args, timeout="1")
    assert printable_only(r.out), "raw byte from the server on the console"
    r.check(head(b"1") + out, code, sent)


# --- a 227 reply naming another host ------------------------------------------------------------

# address named in the reply, transfer arguments, data steps, console of the transfer
OTHER_HOSTS = [
    pytest.param(b"192,168,1,10", ["-f", "RETR f"],
                 [accept(), dsend(b"xyz"), dclose()],
                 b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                 reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE, id="192.168.1.10"),
    pytest.param(b"8,8,8,8", ["+f", "STOR f"], [accept(), drecv()],
                 b"Next transfer will send filename:f.\r\n" + sending(b"STOR f") +
                 reply(b"150 go") + b"Reading from f...#3" + UPLOAD_DONE, id="8.8.8.8"),
    pytest.param(b"0,0,0,0", ["-f", "RETR f"], [accept(), dsend(b"xyz"), dclose()],
                 b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                 reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE, id="0.0.0.0"),
]


@pytest.mark.parametrize("named, args, steps, out", OTHER_HOSTS)
def test_pasv_to_other_host_uses_control_peer(velk, named, args, steps, out):
    velk.write("f", b"xyz")
    answer = b"227 Entering Passive Mode (" + named + b",{p1},{p2})."
    # The only listener is the fake server's own on 127.0.0.1, at the port from the reply.
    script = [HI, line(), pasv(answer + b"\r\n"), line(),
              send(b"150 go\r\n")] + steps + [send(b"226 done\r\n")]
    r = loopback_only(lambda: velk.session(script, ["PASV"] + args, timeout="1"))
    r.check(greeted(b"1") + sending(b"PASV") + reply(answer) + opened(named.replace(b",", b".")) +
            out + reply(b"226 done") + tail(0), 0, b"PASV\r\n" + args[1].encode() + b"\r\n")
    # the transfer really ran over the listener's connection
    assert r.uploads == ([b"xyz"] if args[0] == "+f" else [])
    assert velk.read("f") == b"xyz"
