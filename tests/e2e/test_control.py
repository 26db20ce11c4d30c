"""Control side end to end: entry, usage, connection, reader, reply codes, commands, files."""

import os
import re
import socket

import pytest

from common import HI, Fifo, from_file, greeted, long_line, name_head
from fakeftp import (BANNER, DOWNLOAD_DONE, NOT_READY, READY, TIMED_OUT, UPLOAD_DONE, accept,
                     close, dclose, drecv, drip, dsend, head, ignored, line, pasv, pasv_ok, reply,
                     reset, send, sending, tail)

USAGE = (
    b"Syntax: FTP address port timeout command1 command2 [!commandfile] ... \r\n"
    b"Where:  address is the tcpip address to connect to\r\n"
    b"        port is the tcpip port to connect to\r\n"
    b"        timeout is maximum number of seconds to wait on a read\r\n"
    b"\r\nEach command will be sent and the response processed. \r\n"
    b"Commands with embeded spaces should be in quotes like \"USER me\""
    b"\r\nUse '+fname' and '-fname' to set up a file transfer (+=send,-=recieve).\r\n"
    b"\r\nUse !filename to read commands from a file. One command per line.\r\n"
    b"\r\nProgram will quit on any protocol or network error.\r\n"
    b"\r\nReturns:\r\n"
    b"        0 = Success\r\n"
    b"        1 = Novell stack not found\r\n"
    b"        2 = Failure connecting to control socket\r\n"
    b"        3 = Failure reading control socket\r\n"
    b"        4 = Control line response too short\r\n"
    b"        5 = Servered returned 4xx error\r\n"
    b"        6 = Servered returned 332 error\r\n"
    b"        7 = Lolcal file name/direction not specified (+/-)\r\n"
    b"        8 = Data socket already opne when PASV issued\r\n"
    b"        9 = Error parsing address from PASV response\r\n"
    b"       10 = Error parsing port from PASV response\r\n"
    b"       11 = Error connecting data socket\r\n"
    b"       12 = No data channel open yet. Use PASV first.r\n"
    b"       13 = Error creating local data file\r\n"
    b"       14 = Error reading from data socket\r\n"
    b"       15 = Error writing to local data file\r\n"
    b"       16 = Error opening local data file\r\n"
    b"       17 = Error reading from local data file\r\n"
    b"       18 = Timeout on socket write\r\n"
    b"       19 = Error writing to data socket\r\n"
    b"       20 = Error writing FTP command to  control socket\r\n"
    b"       21 = Error sending FTP command on control socket\r\n"
    b"       22 = Local data filename must be 12 chars or less\r\n"
    b"       23 = Error opening local command file\r\n"
    b"       24 = TLS negotiation failed on control socket\r\n"
    b"       25 = Server certificate not trusted\r\n"
    b"       26 = TLS negotiation failed on data socket\r\n"
    b"       27 = Local TLS certificate or key unusable\r\n"
    b"       28 = Transfer command goes the other way from the announced transfer\r\n"
    b"       29 = Run report cannot be created\r\n"
    b"       30 = Check found problems (--check); nothing was sent\r\n"
    b"       31 = Download brought fewer or more bytes than the server announced\r\n"
    b"       32 = A command holds a line break (CR or LF); nothing was sent\r\n"
    b"       33 = Server checksum or size of a transferred file differs from the local file\r\n")


def closed_port():
    """Return a port on 127.0.0.1 that nobody listens on."""
    s = socket.create_server(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def talk(*pairs):
    """Return script steps that read one command line and send its reply, for each reply."""
    steps = []
    for r in pairs:
        steps += [line(), send(r)]
    return steps


# --- usage text and settings echo ---------------------------------------------------------------


@pytest.mark.parametrize("args", [[], ["127.0.0.1"], ["127.0.0.1", "21"]],
                         ids=["0 args", "1 arg", "2 args"])
def test_usage(velk, args):
    r = velk.run(args)
    assert r.out == BANNER + USAGE
    assert r.code == 1
    assert r.err == b""


# What --help adds to the usage text: the other forms and every setting, one line each.
HELP_MORE = (
    b"\r\nAlso:\r\n"
    b"  velkftp --check [--strict] address port timeout command ...\r\n"
    b"        reads and judges the script as a run would, connects nowhere and sends\r\n"
    b"        nothing; 0, or 30 for an error (--strict: for a warning too)\r\n"
    b"  velkftp --version\r\n"
    b"\r\nSettings (environment variables):\r\n"
    b"  VELKFTP_LONG_NAMES=1    local names as long as a path may be, not 12 characters\r\n"
    b"  VELKFTP_MARKS=off       one summary line per transfer in place of the #1000 marks\r\n"
    b"  VELKFTP_REPORT=FILE     a run report, one JSON line per command and transfer\r\n"
    b"  VELKFTP_ATOMIC=1        a download replaces its local file only with a whole new one\r\n"
    b"  VELKFTP_SANDBOX=0       no confinement of the run once it has connected\r\n"
    b"  VELKFTP_KEEPALIVE=SECS  TCP keepalive after SECS idle on the control connection (60; 0 "
    b"off)\r\n"
    b"  VELKFTP_TLS_PIN=PINS    trust only these server keys: sha256//BASE64, ';' between "
    b"them\r\n"
    b"  VELKFTP_TLS_CERT=FILE   a client certificate (PEM) to present\r\n"
    b"  VELKFTP_TLS_KEY=FILE    the client certificate's key, when not in its file\r\n"
    b"  SSL_CERT_FILE, SSL_CERT_DIR  OpenSSL's trust store for the server's certificate\r\n")

# arguments, console, exit code: help and version only as the one argument, exactly so spelt;
# anything else short of three arguments is the classic usage and 1
HELP = [
    pytest.param(["--help"], BANNER + USAGE + HELP_MORE, 0, id="--help"),
    pytest.param(["-h"], BANNER + USAGE + HELP_MORE, 0, id="-h"),
    pytest.param(["--version"], b"velkftp 1.0\n", 0, id="--version"),
    pytest.param(["--help", "21"], BANNER + USAGE, 1, id="--help and another argument"),
    pytest.param(["-h", "--help"], BANNER + USAGE, 1, id="-h and --help"),
    pytest.param(["--version", "21"], BANNER + USAGE, 1, id="--version and another argument"),
    pytest.param(["--HELP"], BANNER + USAGE, 1, id="--HELP"),
    pytest.param(["-help"], BANNER + USAGE, 1, id="-help"),
    pytest.param(["--version "], BANNER + USAGE, 1, id="--version with a blank"),
    pytest.param(["-v"], BANNER + USAGE, 1, id="-v"),
    pytest.param([""], BANNER + USAGE, 1, id="one empty argument"),
]


@pytest.mark.parametrize("args, out, code", HELP)
def test_help_and_version(velk, args, out, code):
    r = velk.run(args)
    assert r.out == out
    assert r.code == code
    assert r.err == b""


def test_help_names_every_setting(velk):
    # every VELKFTP_* setting that a source file reads, one line of --help each
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    read = set()
    for folder, _, files in os.walk(src):
        for name in files:
            with open(os.path.join(folder, name)) as f:
                read |= set(re.findall(r'(?:getenv|setting)\("(VELKFTP_[A-Z_]+)"\)', f.read()))
    assert "VELKFTP_REPORT" in read and "VELKFTP_TLS_KEY" in read  # the search finds them
    lines = velk.run(["--help"]).out.split(b"\r\n")
    for name in sorted(read):
        assert len([l for l in lines if l.startswith(b"  " + name.encode() + b"=")]) == 1, name


REFUSED = (b"Checking for TCP/IP stack...\r\nCreating socket...\r\n"
           b"Connecting to [127.0.0.1]:[%d]...\r\nConnection Error: Connection refused\r\n"
           b"Error connecting to control socket.\r\n")


# port argument as typed (with {p} for a closed port), time-out argument, time-out echoed,
# port connected to
@pytest.mark.parametrize("port_arg, timeout_arg, timeout_echo, port", [
    ("{p}", "5", b"5", "{p}"),
    ("0{p}", "021", b"21", "{p}"),
    ("{p}", "abc", b"0", "{p}"),
    ("{p}", "32768", b"-32768", "{p}"),
    ("{p}", "65537", b"1", "{p}"),
    ("{p}", "-7", b"-7", "{p}"),
    ("{p}", " 7x", b"7", "{p}"),
    ("  {p}abc", "1", b"1", "{p}"),
    ("{p65536}", "1", b"1", "{p}"),
    ("65536", "1", b"1", "0"),
    ("abc", "1", b"1", "0"),
], ids=["plain", "leading zeros", "abc", "32768", "65537", "negative", "blank and junk",
        "port blanks and junk", "port wraps", "port 65536 is 0", "port abc is 0"])
def test_settings_echo_and_refused_connection(velk, port_arg, timeout_arg, timeout_echo, port):
    p = closed_port()
    vals = {"{p65536}": str(p + 65536), "{p}": str(p)}
    for k, v in vals.items():
        port_arg = port_arg.replace(k, v)
        port = port.replace(k, v)
    r = velk.run(["127.0.0.1", port_arg, timeout_arg, "USER never"])
    assert r.out == (BANNER + b"IP=[127.0.0.1], PORT=[" + port_arg.encode() + b"] TIMEOUT=[" +
                     timeout_echo + b"]\r\n" + REFUSED % int(port))
    assert r.code == 2


def test_unresolvable_host_name_is_not_connected(velk):
    # An empty label makes the resolver fail without asking any name server.
    r = velk.run(["no..such.host", "21", "1", "USER never"])
    assert r.out == (BANNER + b"IP=[no..such.host], PORT=[21] TIMEOUT=[1]\r\n"
                     b"Checking for TCP/IP stack...\r\nCreating socket...\r\n"
                     b"Host [no..such.host] not found.\r\n"
                     b"Error connecting to control socket.\r\n")
    assert r.code == 2


def test_host_name_connects_to_its_address(velk):
    # Where localhost also names ::1 (as on a stock Debian), that address is tried too and
    # refuses: the server listens on 127.0.0.1 alone.
    r = velk.session([HI] + talk(b"221 bye\r\n"), ["QUIT"], host="localhost")
    r.check(name_head("localhost") + reply(b"220 hi") + READY + sending(b"QUIT") +
            reply(b"221 bye") + tail(0), 0, b"QUIT\r\n")


def test_negative_timeout_waits_without_limit(velk):
    # A refused wait is taken as readiness, so the reads simply block.
    r = velk.session([drip(b"220 slow\r\n", 0.05)] + talk(b"221 bye\r\n"), ["QUIT"],
                     timeout="32768")
    r.check(head(b"-32768") + reply(b"220 slow") + READY + sending(b"QUIT") +
            reply(b"221 bye") + tail(0), 0, b"QUIT\r\n")


def test_port_argument_as_typed_reaches_server(velk):
    r = velk.session([HI], [], port="00{cport}xyz")
    r.check(head(port=b"00{cport}xyz") + reply(b"220 hi") + READY + tail(0), 0, b"")


# --- greeting, reader and reply codes -----------------------------------------------------------

SETTLES_0 = [200, 202, 220, 221, 226, 230, 250, 331,
             # codes 200-399 outside the table settle as well
             211, 213, 214, 215, 257, 299, 300, 350, 399]
GIVES_5 = [400, 421, 450, 499, 500, 530, 550, 999]
READS_ON = [0, 1, 99, 100, 110, 119, 120, 199]


def greeting_case(code_line, passes, code):
    """A greeting row: the first line, the passes it leads to, the exit code."""
    return pytest.param([send(code_line + b"\r\n421 later\r\n")], passes, code,
                        id=repr(code_line)[2:-1] or "empty")


# The 421 after each first line shows whether the first line settled the greeting.
GREETINGS = (
    [greeting_case(b"%03d text" % c, reply(b"%03d text" % c) + READY, 0) for c in SETTLES_0] +
    [greeting_case(b"%03d text" % c, reply(b"%03d text" % c) + NOT_READY, 5) for c in GIVES_5] +
    [greeting_case(b"%03d text" % c, reply(b"%03d text" % c) + reply(b"421 later") + NOT_READY,
                   5) for c in READS_ON] +
    [greeting_case(b"332 need account", reply(b"332 need account") + NOT_READY, 6),
     greeting_case(b"150 no transfer", reply(b"150 no transfer") +
                   b"Copy direction and filename not specified!\r\n" + NOT_READY, 7),
     greeting_case(b"125 no transfer", reply(b"125 no transfer") +
                   b"Copy direction and filename not specified!\r\n" + NOT_READY, 7)] +
    # non-response lines are passed over
    [greeting_case(first, ignored(echo) + reply(b"421 later") + NOT_READY, 5)
     for first, echo in [(b"220-multi", b"220-multi"), (b"2x0 x", b"2x0 x"),
                         (b" 220 x", b" 220 x"), (b"220\tx", b"220[unprintable 9]x"),
                         (b"\xb220 x", b"[unprintable -78]20 x"), (b"22 0", b"22 0"),
                         (b"220x", b"220x"), (b"abcd", b"abcd")]] +
    # lines too short
    [greeting_case(first, b"Reading control line...>" + echo + b"< line too short\r\n" +
                   NOT_READY, 4)
     for first, echo in [(b"", b""), (b"2", b"2"), (b"220", b"220"), (b"22\n0", b"220")]])


@pytest.mark.parametrize("script, passes, code", GREETINGS)
def test_greeting_reply_codes(velk, script, passes, code):
    r = velk.session(script, ["NOOP"])
    out = head() + passes
    if code == 0:
        # the greeting settled; NOOP takes the waiting 421 as its reply
        out += sending(b"NOOP") + reply(b"421 later")
        code, sent = 5, b"NOOP\r\n"
    else:
        sent = b""
    r.check(out + tail(code), code, sent)


# script, timeout, what the reader passes print, exit code
READER = [
    pytest.param([send(b"220 multi\r\n")], "5", reply(b"220 multi") + READY, 0,
                 id="one line"),
    pytest.param([send(b"220-first\r\n text line\r\n220-more\r\n220 last\r\n")], "5",
                 ignored(b"220-first") + ignored(b" text line") + ignored(b"220-more") +
                 reply(b"220 last") + READY, 0, id="multi-line"),
    pytest.param([send(b"220-first\r\n230 inner\r\n220 last\r\n")], "5",
                 ignored(b"220-first") + reply(b"230 inner") + READY, 0,
                 id="inner reply line ends the reply"),
    pytest.param([send(b"220-first\r\n\r\n220 last\r\n")], "5",
                 ignored(b"220-first") + b"Reading control line...>< line too short\r\n" +
                 NOT_READY, 4, id="empty line in multi-line reply"),
    pytest.param([send(b"120 soon\r\n220 now\r\n")], "5",
                 reply(b"120 soon") + reply(b"220 now") + READY, 0, id="120 then 220"),
    pytest.param([send(b"\n2\n2\n0 x\n\n\r\n")], "5", reply(b"220 x") + READY, 0,
                 id="LF dropped anywhere"),
    pytest.param([send(b"220 ok\r\r\n")], "5",
                 reply(b"220 ok") + READY, 0, id="second CR left unread"),
    pytest.param([send(b"220 a\tb\x7f\xe9\xff\x00\x1b\x01\x80 ~\r\n")], "5",
                 reply(b"220 a[unprintable 9]b[unprintable 127][unprintable -23]"
                       b"[unprintable -1][unprintable 0][unprintable 27][unprintable 1]"
                       b"[unprintable -128] ~") + READY, 0, id="unprintable bytes"),
    pytest.param([send(b"220-" + b"x" * 196 + b"\r\n220 " + b"y" * 100 + b"\r\n")], "5",
                 ignored(b"220-" + b"x" * 196) + reply(b"220 " + b"y" * 100) + READY, 0,
                 id="long lines echoed whole, next line read whole"),
    pytest.param([drip(b"220 slowly but surely\r\n", 0.06)], "1",
                 reply(b"220 slowly but surely") + READY, 0,
                 id="slow line within per-byte time-out"),
    pytest.param([], "1", b"Reading control line...>" + TIMED_OUT + NOT_READY, 4,
                 id="no greeting: time-out"),
    pytest.param([send(b"220 hal")], "1",
                 b"Reading control line...>220 hal" + TIMED_OUT + NOT_READY, 4,
                 id="time-out mid-line"),
    pytest.param([send(b"257 \"/\" ok\r\n")], "1",
                 reply(b"257 \"/\" ok") + READY, 0, id="257 settles"),
    pytest.param([send(b"100 wait\r\n")], "1",
                 reply(b"100 wait") + b"Reading control line...>" + TIMED_OUT + NOT_READY, 4,
                 id="1yz reads on to time-out"),
    pytest.param([close()], "5",
                 b"Reading control line...>< line too short\r\n" + NOT_READY, 4,
                 id="closed before greeting"),
    pytest.param([send(b"220 hal"), close()], "5",
                 b"Reading control line...>220 hal< line too short\r\n" + NOT_READY, 4,
                 id="closed mid-line"),
    pytest.param([send(b"220 hal"), reset()], "5",
                 b"Reading control line...>220 hal< error on read:-1\r\n" + NOT_READY, 4,
                 id="reset mid-line"),
]


@pytest.mark.parametrize("script, timeout, passes, code", READER)
def test_reader_and_greeting(velk, script, timeout, passes, code):
    r = velk.session(script, [], timeout=timeout)
    r.check(head(timeout.encode()) + passes + tail(code), code, b"")


def test_lines_after_settling_reply_stay_for_next_command(velk):
    r = velk.session([send(b"220 hi\r\n221 early\r\n"), line(), send(b"500 late\r\n")],
                     ["NOOP"])
    r.check(greeted() + sending(b"NOOP") + reply(b"221 early") + tail(0), 0, b"NOOP\r\n")


# --- commands -----------------------------------------------------------------------------------

# script after the greeting, arguments, bytes sent, console after the greeting, exit code
COMMANDS = [
    pytest.param(talk(b"331 need pass\r\n", b"230 in\r\n", b"257 \"/\" is cwd\r\n",
                      b"257 \"/d\" created\r\n", b"250 ok\r\n", b"200 ok\r\n", b"221 bye\r\n"),
                 ["USER anonymous", "PASS x", "PWD", "MKD d", "CWD d", "NOOP", "QUIT"],
                 b"USER anonymous\r\nPASS x\r\nPWD\r\nMKD d\r\nCWD d\r\nNOOP\r\nQUIT\r\n",
                 sending(b"USER anonymous") + reply(b"331 need pass") +
                 sending(b"PASS ********") + reply(b"230 in") +
                 sending(b"PWD") + reply(b"257 \"/\" is cwd") +
                 sending(b"MKD d") + reply(b"257 \"/d\" created") +
                 sending(b"CWD d") + reply(b"250 ok") + sending(b"NOOP") + reply(b"200 ok") +
                 sending(b"QUIT") + reply(b"221 bye"), 0, id="login session"),
    pytest.param(talk(b"350 go on\r\n", b"250 renamed\r\n", b"213 17\r\n", b"211 end\r\n"),
                 ["RNFR a", "RNTO b", "SIZE b", "STAT"], b"RNFR a\r\nRNTO b\r\nSIZE b\r\nSTAT\r\n",
                 sending(b"RNFR a") + reply(b"350 go on") + sending(b"RNTO b") +
                 reply(b"250 renamed") + sending(b"SIZE b") + reply(b"213 17") +
                 sending(b"STAT") + reply(b"211 end"), 0, id="3yz and 2yz outside the table"),
    pytest.param(talk(b"331 ok\r\n", b"332 need account\r\n"), ["USER me", "PASS p", "QUIT"],
                 b"USER me\r\nPASS p\r\n", sending(b"USER me") + reply(b"331 ok") +
                 sending(b"PASS ********") + reply(b"332 need account"), 6, id="332 gives 6"),
    pytest.param(talk(b"200 ok\r\n", b"550 no\r\n"),
                 ["NOOP", "DELE x", "+up", "!cmds", "-down", "QUIT"], b"NOOP\r\nDELE x\r\n",
                 sending(b"NOOP") + reply(b"200 ok") + sending(b"DELE x") + reply(b"550 no"), 5,
                 id="failure stops the arguments"),
    pytest.param(talk(b"200 ok\r\n"), ["uSeR Me  "], b"uSeR Me  \r\n",
                 sending(b"uSeR Me  ") + reply(b"200 ok"), 0, id="sent unchanged"),
    pytest.param(talk(b"500 empty\r\n"), [""], b"\r\n", sending(b"") + reply(b"500 empty"), 5,
                 id="empty command"),
    pytest.param(talk(b"200 a\r\n", b"200 b\r\n", b"200 c\r\n"), [" +x", "a!b", "STAT -x"],
                 b" +x\r\na!b\r\nSTAT -x\r\n",
                 sending(b" +x") + reply(b"200 a") + sending(b"a!b") + reply(b"200 b") +
                 sending(b"STAT -x") + reply(b"200 c"), 0, id="commands not announcements"),
    pytest.param(talk(b"200 ok\r\n"), ["+abcdefghijkl", "-ABCDEFGHIJKL", "++x", "-+x", "+", "-",
                                       "NOOP"], b"NOOP\r\n",
                 b"Next transfer will send filename:abcdefghijkl.\r\n"
                 b"Next transfer will recieve filename:ABCDEFGHIJKL.\r\n"
                 b"Next transfer will send filename:+x.\r\n"
                 b"Next transfer will recieve filename:+x.\r\n"
                 b"Next transfer will send filename:.\r\n"
                 b"Next transfer will recieve filename:.\r\n" +
                 sending(b"NOOP") + reply(b"200 ok"), 0, id="announcements"),
    pytest.param([], ["-abc", "+abcdefghijklm", "NOOP"], b"",
                 b"Next transfer will recieve filename:abc.\r\n"
                 b"Filename must be 12 chars or less.\r\n", 22, id="13 characters give 22"),
    pytest.param([], ["- b c d e f g h"], b"", b"Filename must be 12 chars or less.\r\n", 22,
                 id="blanks count"),
    pytest.param(talk(b"150 open\r\n"), ["RETR x"], b"RETR x\r\n",
                 sending(b"RETR x") + reply(b"150 open") +
                 b"Copy direction and filename not specified!\r\n", 7,
                 id="150 with nothing pending"),
    pytest.param(talk(b"502 no\r\n"), [b"\xe9\x01"], b"\xe9\x01\r\n",
                 sending(b"\xe9\x01") + reply(b"502 no"), 5,
                 id="bytes outside ASCII sent raw"),
]


@pytest.mark.parametrize("script, args, sent, out, code", COMMANDS)
def test_commands(velk, script, args, sent, out, code):
    r = velk.session([HI] + script, args)
    r.check(greeted() + out + tail(code), code, sent)


@pytest.mark.parametrize("cmd, shown", [
    ("PASS secret", b"PASS ********"),
    ("pass x", b"pass ********"),
    ("PaSs a much longer pass phrase with spaces", b"PaSs ********"),
    ("PASS ", b"PASS ********"),
    ("PASSWORD secret", b"PASSWORD secret"),
    ("PASS\tsecret", b"PASS\t********"),
    (" PASS secret", b" PASS ********"),
    ("\t PASS  two blanks", b"\t PASS ********"),
    ("ACCT secret", b"ACCT ********"),
    ("acct\tsecret", b"acct\t********"),
    ("ACCTS secret", b"ACCTS secret"),
], ids=["upper", "lower", "mixed long", "empty password", "no blank", "tab", "leading blank",
        "blanks around", "ACCT", "ACCT and a tab", "a longer verb than ACCT"])
def test_pass_mask(velk, cmd, shown):
    r = velk.session([HI] + talk(b"230 in\r\n"), [cmd])
    r.check(greeted() + sending(shown) + reply(b"230 in") + tail(0), 0, cmd.encode() + b"\r\n")
    # the unmasked command never reaches the console
    assert shown == cmd.encode() or b">" + cmd.encode() + b"<" not in r.out


def test_send_failure_gives_20(velk):
    # The next command comes from a FIFO, fed only once the server has reset the connection,
    # so the send is sure to meet the reset.
    fifo = Fifo(velk.path("fifo"))
    r = velk.session([HI, line(), send(b"200 ok\r\n"), reset(), fifo.write(b"QUIT\n", last=True)],
                     ["NOOP", "!fifo"])
    r.check(greeted() + sending(b"NOOP") + reply(b"200 ok") +
            b"Reading commands from file fifo...\r\n" + b"Sending >QUIT<...Error -1.\r\n" +
            tail(20), 20, b"NOOP\r\n")


# --- command files ------------------------------------------------------------------------------

def cmd(text, answer=b"200 ok"):
    """Return a command's console: sent, then its reply read."""
    return sending(text) + reply(answer)


# file contents, server script after the greeting, arguments, bytes sent, console, exit code
FILES = [
    pytest.param(b"NOOP\r\nSYST\nSTAT\rQUIT", talk(*[b"200 ok\r\n"] * 4), ["!c"],
                 b"NOOP\r\nSYST\r\nSTAT\r\nQUIT\r\n",
                 from_file(b"c", cmd(b"NOOP"), cmd(b"SYST"), cmd(b"STAT"), cmd(b"QUIT")), 0,
                 id="CRLF LF CR and no line end"),
    pytest.param(b"\r\n\n\r\r\nNOOP\n\n\r\n\r\r", talk(b"200 ok\r\n"), ["!c"], b"NOOP\r\n",
                 from_file(b"c", cmd(b"NOOP")), 0, id="blank lines vanish"),
    pytest.param(b"", [], ["!c"], b"", from_file(b"c"), 0, id="empty file"),
    pytest.param(b"\r\n\n\r", [], ["!c"], b"", from_file(b"c"), 0, id="blank lines only"),
    # a cut line would still go out: nothing of a long line is sent, nor anything after it
    pytest.param(b"A" * 200 + b"\nNOOP\n", [], ["!c", "NOOP"], b"",
                 from_file(b"c", long_line(1, b"c")), 23, id="200 characters end the run"),
    pytest.param(b"B" * 128 + b"\r\n" + b"C" * 129 + b"\r\nNOOP\r\n", talk(b"200 a\r\n"),
                 ["!c"], b"B" * 128 + b"\r\n",
                 from_file(b"c", cmd(b"B" * 128, b"200 a"), long_line(2, b"c")), 23,
                 id="128 characters go, 129 end the run"),
    pytest.param(b"NOOP\r\n\r\n\n\r#c\n" + b"D" * 129, talk(b"200 a\r\n"), ["!c"],
                 b"NOOP\r\n", from_file(b"c", cmd(b"NOOP", b"200 a"), long_line(6, b"c")), 23,
                 id="line number counts CRLF CR LF blank lines and comments"),
    # no FTP command starts with '#'
    pytest.param(b"# nightly run\n#NOOP\r\nSTAT\r#\n\r\n# last\n", talk(b"211 ok\r\n"),
                 ["!c"], b"STAT\r\n", from_file(b"c", cmd(b"STAT", b"211 ok")), 0,
                 id="comment lines are skipped"),
    pytest.param(b"#" + b"x" * 200 + b"\nNOOP\n", talk(b"200 ok\r\n"), ["!c"], b"NOOP\r\n",
                 from_file(b"c", cmd(b"NOOP")), 0, id="a long comment is a comment"),
    pytest.param(b" #x\n", talk(b"500 what\r\n"), ["!c"], b" #x\r\n",
                 from_file(b"c", cmd(b" #x", b"500 what")), 5,
                 id="a blank before # makes a command"),
    pytest.param(b"STAT #x\n", talk(b"211 ok\r\n"), ["!c"], b"STAT #x\r\n",
                 from_file(b"c", cmd(b"STAT #x", b"211 ok")), 0, id="# after a command is sent"),
    pytest.param(None, talk(b"500 what\r\n"), ["#x"], b"#x\r\n", cmd(b"#x", b"500 what"), 5,
                 id="an argument that starts with # is a command"),
    pytest.param(b"\x00NOOP\nNO\x00OP\n", talk(b"200 ok\r\n"), ["!c"], b"NO\r\n",
                 from_file(b"c", cmd(b"NO")), 0, id="NUL bytes"),
    pytest.param(b"NOOP\r\n\x1a", talk(b"200 ok\r\n", b"500 what\r\n"), ["!c"],
                 b"NOOP\r\n\x1a\r\n", from_file(b"c", cmd(b"NOOP"), cmd(b"\x1a", b"500 what")), 5,
                 id="0x1A is a line"),
    pytest.param(b"  \n \tSTAT \xff\n", talk(b"500 a\r\n"), ["!c"], b"  \r\n",
                 from_file(b"c", cmd(b"  ", b"500 a")), 5, id="blanks line is a command"),
    pytest.param(b"STAT \xff\x80 \n", talk(b"211 a\r\n"), ["!c"], b"STAT \xff\x80 \r\n",
                 from_file(b"c", cmd(b"STAT \xff\x80 ", b"211 a")), 0, id="high bytes kept"),
    pytest.param(b"!other\n", talk(b"500 what\r\n"), ["!c"], b"!other\r\n",
                 from_file(b"c", cmd(b"!other", b"500 what")), 5, id="no nesting"),
    pytest.param(b"NOOP\nDELE x\nQUIT\n", talk(b"200 ok\r\n", b"550 no\r\n"), ["!c", "QUIT"],
                 b"NOOP\r\nDELE x\r\n", from_file(b"c", cmd(b"NOOP"), cmd(b"DELE x", b"550 no")),
                 5, id="failing line stops file and arguments"),
    pytest.param(b"+abcdefghijklm\nNOOP\n", [], ["!c", "NOOP"], b"",
                 from_file(b"c", b"Filename must be 12 chars or less.\r\n"), 22,
                 id="long name in file gives 22"),
    pytest.param(b"NOOP\n", talk(b"200 a\r\n", b"200 b\r\n", b"200 c\r\n", b"221 d\r\n"),
                 ["!c", "STAT", "!c", "QUIT"], b"NOOP\r\nSTAT\r\nNOOP\r\nQUIT\r\n",
                 from_file(b"c", cmd(b"NOOP", b"200 a")) + cmd(b"STAT", b"200 b") +
                 from_file(b"c", cmd(b"NOOP", b"200 c")) + cmd(b"QUIT", b"221 d"), 0,
                 id="files and arguments in order"),
    pytest.param(None, [], ["!", "NOOP"], b"",
                 b"Reading commands from file ...\r\nError opening local command file.\r\n", 23,
                 id="! alone"),
    pytest.param(None, [], ["!missing"], b"",
                 b"Reading commands from file missing...\r\n"
                 b"Error opening local command file.\r\n", 23, id="missing file"),
]


@pytest.mark.parametrize("content, script, args, sent, out, code", FILES)
def test_command_files(velk, content, script, args, sent, out, code):
    if content is not None:
        velk.write("c", content)
    r = velk.session([HI] + script, args)
    r.check(greeted() + out + tail(code), code, sent)


def test_command_file_is_run_from_its_name_not_its_content(velk):
    velk.write("d", b"PWD\n")
    os.mkdir(velk.path("sub"))
    velk.write("sub/e", b"!d\nNOOP\n")
    r = velk.session([HI] + talk(b"500 a\r\n"), ["!sub/e"])
    r.check(greeted() + from_file(b"sub/e", cmd(b"!d", b"500 a")) + tail(5), 5, b"!d\r\n")


# --- announcements across file and argument boundaries ------------------------------------------

def test_announcement_in_file_runs_for_later_argument(velk):
    velk.write("c", b"PASV\n-got\n")
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(b"data\r\n"),
              dclose(), send(b"226 done\r\n")]
    r = velk.session(script, ["!c", "RETR x"])
    r.check(greeted() + from_file(b"c", sending(b"PASV") + pasv_ok(),
                                b"Next transfer will recieve filename:got.\r\n") +
            sending(b"RETR x") + reply(b"150 go") + b"Writing to got...#6" + DOWNLOAD_DONE +
            reply(b"226 done") + tail(0), 0, b"PASV\r\nRETR x\r\n")
    assert velk.read("got") == b"data\r\n"


def test_announcement_in_argument_runs_inside_later_file(velk):
    velk.write("up", b"\x00\x1a\xff\r\n")
    velk.write("c", b"STOR up\n")
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
              send(b"226 done\r\n")]
    r = velk.session(script, ["PASV", "+up", "!c"])
    r.check(greeted() + sending(b"PASV") + pasv_ok() +
            b"Next transfer will send filename:up.\r\n" +
            from_file(b"c", sending(b"STOR up") + reply(b"150 go") + b"Reading from up...#5" +
                      UPLOAD_DONE + reply(b"226 done")) + tail(0), 0, b"PASV\r\nSTOR up\r\n")
    assert r.uploads == [b"\x00\x1a\xff\r\n"]
