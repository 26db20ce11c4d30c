"""velkftp's own diagnostics on standard error, and the classic transcript on standard output
that they leave as it was: each warning, hint and reason once, exactly, beside a console that
is byte for byte the classic one.

With VELKFTP_REFERENCE_BIN naming a client built from before the diagnostics, each case that
takes `binary` runs that client too, on the same server script: its transcript must be the
same bytes, and its standard error empty.
"""

import os

import pytest

from common import (HI, NAME_HINT, PASV_OK, address_hint, cannot, data, from_file, greeted,
                    implicit_hint, marks, names_hint, port_warning, timeout_warning, tries,
                    trust_warning, untyped)
from fakeftp import (BANNER, DOWNLOAD_DONE, NOT_READY, READY, TIMED_OUT, UPLOAD_DONE, accept,
                     client_gone, close, dclose, drecv, dsend, head, line, listen_on, pasv, reply,
                     send, sending, starttls, tail)
from test_resume import announced
from test_tls import (AUTH, PINNED, Tls, auth, download_console, download_steps, failed,
                      head_at, implicit_head, started, talk, untrusted)
from tlscerts import pin, session_certs

REFERENCE = os.environ.get("VELKFTP_REFERENCE_BIN")


@pytest.fixture(params=["this binary"] + (["reference binary"] if REFERENCE else []))
def binary(request):
    """None for the binary under test, else the reference client."""
    return REFERENCE if request.param == "reference binary" else None


def quiet(binary, err):
    """Return the standard error a run of `binary` must leave: `err`, or none from the
    reference client, which has no diagnostics."""
    return err if binary is None else b""


# --- a script that triggers none of the mends ----------------------------------------------------

UP, DOWN = data(2500, 51), data(1700, 52)
SESSION_ARGS = ["USER u", "PASS p", "TYPE I", "PASV", "+up.bin", "STOR up.bin", "PASV",
                "-down.bin", "RETR down.bin", "DELE gone.txt", "QUIT"]
SESSION_SCRIPT = ([HI] + talk(b"331 pass\r\n", b"230 in\r\n", b"200 binary\r\n") +
                  [line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
                   send(b"226 stored\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(),
                   dsend(DOWN), dclose(), send(b"226 sent\r\n")] +
                  talk(b"550 gone.txt: no such file\r\n"))
SESSION_SENT = (b"USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nSTOR up.bin\r\nPASV\r\nRETR down.bin\r\n"
                b"DELE gone.txt\r\n")
SESSION_PASSES = (sending(b"USER u") + reply(b"331 pass") + sending(b"PASS ********") +
                  reply(b"230 in") + sending(b"TYPE I") + reply(b"200 binary") + PASV_OK +
                  announced(b"+", b"up.bin") + sending(b"STOR up.bin") + reply(b"150 go") +
                  b"Reading from up.bin..." + marks(2500) + UPLOAD_DONE + reply(b"226 stored") +
                  PASV_OK + announced(b"-", b"down.bin") + sending(b"RETR down.bin") +
                  reply(b"150 go") + b"Writing to down.bin..." + marks(1700) + DOWNLOAD_DONE +
                  reply(b"226 sent") + sending(b"DELE gone.txt") +
                  reply(b"550 gone.txt: no such file"))


@pytest.mark.parametrize("via", ["args", "file"])
def test_classic_transcript_unchanged(velk, binary, via):
    # TYPE I, a transfer each way, a refusal: nothing for a diagnostic to say
    velk.write("up.bin", UP)
    args = SESSION_ARGS
    if via == "file":
        velk.write("s.cmd", "".join(a + "\n" for a in SESSION_ARGS).encode())
        os.chmod(velk.path("s.cmd"), 0o600)
        args = ["!s.cmd"]
    r = velk.session(SESSION_SCRIPT, args, binary=binary)
    passes = SESSION_PASSES if via == "args" else from_file(b"s.cmd", SESSION_PASSES)
    r.check(greeted() + passes + tail(5), 5, SESSION_SENT, b"")
    assert r.uploads == [UP]
    assert velk.read("down.bin") == DOWN


# --- warnings and hints on a session -------------------------------------------------------------

def session_case(args, steps, passes, code, sent, err, port=None, timeout=("5", b"5"),
                 ident=None):
    """A row of SESSIONS: the run's commands and the server's steps after its greeting, the
    console after "Server ready!", exit code, bytes sent, standard error; the port argument as
    typed, the time-out argument as typed and as echoed."""
    return pytest.param(args, steps, passes, code, sent, err, port, timeout, id=ident)


DOWNLOAD_STEPS = [line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(b"abc"), dclose(),
                  send(b"226 sent\r\n")]
UPLOAD_STEPS = [line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
                send(b"226 stored\r\n")]


def download_passes(name, command):
    """Return the console of DOWNLOAD_STEPS into `name` by `command`."""
    return (PASV_OK + announced(b"-", name) + sending(command) + reply(b"150 go") +
            b"Writing to " + name + b"...#3" + DOWNLOAD_DONE + reply(b"226 sent"))


def upload_passes(name, command):
    """Return the console of UPLOAD_STEPS from `name` by `command`."""
    return (PASV_OK + announced(b"+", name) + sending(command) + reply(b"150 go") +
            b"Reading from " + name + b"...#3" + UPLOAD_DONE + reply(b"226 stored"))


QUIT = talk(b"221 bye\r\n")
BYE = sending(b"QUIT") + reply(b"221 bye")
TYPED = sending(b"TYPE I") + reply(b"200 binary")

SESSIONS = [
    # the port and time-out arguments: the classic reading, and what it made of the text
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", port_warning(b"{cport}x", b"{cport}"),
                 port="{cport}x", ident="port with junk after it"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", port_warning(b"{cportw}", b"{cport}"),
                 port="{cportw}", ident="port past 65535"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", port_warning(b"+{cport}", b"{cport}"),
                 port="+{cport}", ident="port with a sign"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", b"", port="0{cport}",
                 ident="port with a leading zero is plain"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", b"", port="00{cport}",
                 ident="port with two leading zeros is plain"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", timeout_warning(b"5s", b"5"),
                 timeout=("5s", b"5"), ident="time-out with a unit"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", timeout_warning(b"+5", b"5"),
                 timeout=("+5", b"5"), ident="time-out with a plus sign"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", b"", timeout=("05", b"5"),
                 ident="time-out with a leading zero is plain"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n", b"", timeout=("0000005", b"5"),
                 ident="time-out with leading zeros is plain"),
    session_case(["QUIT"], QUIT, BYE, 0, b"QUIT\r\n",
                 port_warning(b"{cport} ", b"{cport}") + timeout_warning(b"5 ", b"5"),
                 port="{cport} ", timeout=("5 ", b"5"), ident="port and time-out, in that order"),
    # the first transfer command with no TYPE sent before it, once a run
    session_case(["PASV", "-f", "RETR f"], DOWNLOAD_STEPS, download_passes(b"f", b"RETR f"), 0,
                 b"PASV\r\nRETR f\r\n", untyped(b"RETR"), ident="RETR without TYPE"),
    session_case(["PASV", "-f", "retr f"], DOWNLOAD_STEPS, download_passes(b"f", b"retr f"), 0,
                 b"PASV\r\nretr f\r\n", untyped(b"RETR"), ident="lower-case retr named upper"),
    session_case(["PASV", "-l", "LIST"], DOWNLOAD_STEPS, download_passes(b"l", b"LIST"), 0,
                 b"PASV\r\nLIST\r\n", untyped(b"LIST"), ident="LIST without TYPE"),
    session_case(["PASV", "-l", "NLST *"], DOWNLOAD_STEPS, download_passes(b"l", b"NLST *"), 0,
                 b"PASV\r\nNLST *\r\n", untyped(b"NLST"), ident="NLST without TYPE"),
    session_case(["PASV", "-l", "MLSD"], DOWNLOAD_STEPS, download_passes(b"l", b"MLSD"), 0,
                 b"PASV\r\nMLSD\r\n", untyped(b"MLSD"), ident="MLSD without TYPE"),
    session_case(["PASV", "+up", "APPE f"], UPLOAD_STEPS, upload_passes(b"up", b"APPE f"), 0,
                 b"PASV\r\nAPPE f\r\n", untyped(b"APPE"), ident="APPE without TYPE"),
    session_case(["PASV", "+up", "STOU"], UPLOAD_STEPS, upload_passes(b"up", b"STOU"), 0,
                 b"PASV\r\nSTOU\r\n", untyped(b"STOU"), ident="STOU without TYPE"),
    session_case(["PASV", "-f", "RETR f", "PASV", "+up", "STOR f"],
                 DOWNLOAD_STEPS + UPLOAD_STEPS,
                 download_passes(b"f", b"RETR f") + upload_passes(b"up", b"STOR f"), 0,
                 b"PASV\r\nRETR f\r\nPASV\r\nSTOR f\r\n", untyped(b"RETR"),
                 ident="two transfers, one warning"),
    session_case(["PASV", "-f", "RETR f", "TYPE I", "PASV", "+up", "STOR f"],
                 DOWNLOAD_STEPS + talk(b"200 binary\r\n") + UPLOAD_STEPS,
                 download_passes(b"f", b"RETR f") + TYPED + upload_passes(b"up", b"STOR f"), 0,
                 b"PASV\r\nRETR f\r\nTYPE I\r\nPASV\r\nSTOR f\r\n", untyped(b"RETR"),
                 ident="TYPE after the first transfer"),
    session_case(["TYPE I", "PASV", "-f", "RETR f"], talk(b"200 binary\r\n") + DOWNLOAD_STEPS,
                 TYPED + download_passes(b"f", b"RETR f"), 0, b"TYPE I\r\nPASV\r\nRETR f\r\n",
                 b"", ident="TYPE I first"),
    session_case(["type a", "PASV", "-f", "RETR f"], talk(b"200 ascii\r\n") + DOWNLOAD_STEPS,
                 sending(b"type a") + reply(b"200 ascii") + download_passes(b"f", b"RETR f"), 0,
                 b"type a\r\nPASV\r\nRETR f\r\n", b"", ident="any TYPE first"),
    session_case(["!t", "PASV", "-f", "RETR f"], talk(b"200 binary\r\n") + DOWNLOAD_STEPS,
                 from_file(b"t", TYPED) + download_passes(b"f", b"RETR f"), 0,
                 b"TYPE I\r\nPASV\r\nRETR f\r\n", b"", ident="TYPE from a command file"),
    # a refusal whose cause a newcomer cannot guess
    session_case(["+abcdefghijklm", "QUIT"], [], b"Filename must be 12 chars or less.\r\n", 22,
                 b"", NAME_HINT, ident="13-character name"),
    session_case(["!n"], [], from_file(b"n", b"Filename must be 12 chars or less.\r\n"), 22,
                 b"", NAME_HINT, ident="13-character name in a command file"),
    # what the classic line says already needs no hint
    session_case(["PASV", "-nodir/f", "RETR f"],
                 [line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(reset_ok=True)],
                 PASV_OK + announced(b"-", b"nodir/f") + sending(b"RETR f") + reply(b"150 go") +
                 b"error creating file nodir/f.\r\n", 13,
                 b"PASV\r\nRETR f\r\n", untyped(b"RETR") + cannot(b"create", b"nodir/f"),
                 ident="download into a missing directory"),
    session_case(["TYPE I", "PASV", "-d", "RETR f"],
                 talk(b"200 binary\r\n") +
                 [line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(reset_ok=True)],
                 TYPED + PASV_OK + announced(b"-", b"d") + sending(b"RETR f") + reply(b"150 go") +
                 b"error creating file d.\r\n", 13, b"TYPE I\r\nPASV\r\nRETR f\r\n",
                 cannot(b"create", b"d", b"Is a directory"), ident="download onto a directory"),
]


@pytest.mark.parametrize("args, steps, passes, code, sent, err, port, timeout", SESSIONS)
def test_diagnostics_of_a_session(velk, binary, args, steps, passes, code, sent, err, port,
                                  timeout):
    velk.write("up", b"abc")
    velk.write("t", b"TYPE I\n")
    velk.write("n", b"+abcdefghijklm\nQUIT\n")
    os.mkdir(velk.path("d"))
    typed, echoed = timeout
    r = velk.session([HI] + steps, args, port=port, timeout=typed, binary=binary)
    # the data connection is left open by the failed creations
    end = tail(code, data_open=code == 13)
    r.check(head(echoed, port=(port or "{cport}").encode()) + reply(b"220 hi") + READY +
            passes + end, code, sent, quiet(binary, err))


# --- warnings and hints of runs that never reach a server ----------------------------------------

def closed_port(host):
    """Return a port at `host` that nobody listens on; skip when `host` cannot be had."""
    try:
        with listen_on(host) as s:
            return s.getsockname()[1]
    except OSError as e:
        pytest.skip("no %s here: %s" % (host, e))


REFUSED = b"Error connecting to control socket.\r\n"


def not_found(host):
    """Return the console from the TCP/IP check of a run whose address cannot be resolved."""
    return (b"Checking for TCP/IP stack...\r\nCreating socket...\r\nHost [" + host +
            b"] not found.\r\n" + REFUSED)


def refused_at(port):
    """Return the console from the TCP/IP check of a run refused at 127.0.0.1 `port`."""
    return (b"Checking for TCP/IP stack...\r\n" + tries([b"127.0.0.1"], port, listening=()) +
            REFUSED)


# address, port and time-out arguments ({p}: a port closed at the address, {pw}: the same past
# 65535), the time-out as echoed, the console after the settings line, standard error; every
# run ends with 2
UNREACHED = [
    pytest.param("127.0.0.1", "70000", "5", b"5", refused_at(b"4464"),
                 port_warning(b"70000", b"4464"), id="port 70000"),
    pytest.param("127.0.0.1", "{pw}", "5", b"5", refused_at(b"{p}"),
                 port_warning(b"{pw}", b"{p}"), id="port wraps to a closed one"),
    pytest.param("127.0.0.1", "0", "5", b"5", refused_at(b"0"), port_warning(b"0", b"0"),
                 id="port 0"),
    pytest.param("127.0.0.1", "abc", "5", b"5", refused_at(b"0"), port_warning(b"abc", b"0"),
                 id="port without digits"),
    pytest.param("127.0.0.1", "", "5", b"5", refused_at(b"0"), port_warning(b"", b"0"),
                 id="empty port"),
    pytest.param("127.0.0.1", "{p}", "32768", b"-32768", refused_at(b"{p}"),
                 timeout_warning(b"32768", b"-32768"), id="time-out 32768"),
    pytest.param("127.0.0.1", "{p}", "-32769", b"32767", refused_at(b"{p}"),
                 timeout_warning(b"-32769", b"32767"), id="time-out -32769"),
    pytest.param("127.0.0.1", "{p}", "abc", b"0", refused_at(b"{p}"),
                 timeout_warning(b"abc", b"0"), id="time-out without digits"),
    pytest.param("127.0.0.1", "{p}", "-", b"0", refused_at(b"{p}"), timeout_warning(b"-", b"0"),
                 id="time-out a sign alone"),
    pytest.param("127.0.0.1", "{p}", "", b"0", refused_at(b"{p}"), timeout_warning(b"", b"0"),
                 id="empty time-out"),
    pytest.param("127.0.0.1", "{p}", "-32768", b"-32768", refused_at(b"{p}"), b"",
                 id="time-out -32768"),
    pytest.param("127.0.0.1", "{p}", "32767", b"32767", refused_at(b"{p}"), b"",
                 id="time-out 32767"),
    pytest.param("127.0.0.1", "{p}", "-0", b"0", refused_at(b"{p}"), b"", id="time-out -0"),
    # an address that carries the port; none is ever looked up by a name server
    pytest.param("[::1]:21", "21", "5", b"5", not_found(b"[::1]:21"),
                 address_hint(b"[::1]", b"21"), id="[::1]:21"),
    pytest.param("127.0.0.1:2121", "21", "5", b"5", not_found(b"127.0.0.1:2121"),
                 address_hint(b"127.0.0.1", b"2121"), id="127.0.0.1:2121"),
    pytest.param("localhost:21", "21", "5", b"5", not_found(b"localhost:21"),
                 address_hint(b"localhost", b"21"), id="host:21"),
    pytest.param("ftps://[::1]:990", "990", "5", b"5", not_found(b"[::1]:990"),
                 address_hint(b"ftps://[::1]", b"990"), id="ftps://[::1]:990"),
    pytest.param("ftps://127.0.0.1:990/", "990", "5", b"5", not_found(b"127.0.0.1:990"),
                 address_hint(b"ftps://127.0.0.1", b"990"), id="ftps:// with a slash"),
    pytest.param("[::1]:21x", "21", "5", b"5", not_found(b"[::1]:21x"), b"",
                 id="no port after the colon"),
    pytest.param("localhost:", "21", "5", b"5", not_found(b"localhost:"), b"",
                 id="a colon alone"),
    pytest.param("no..such.host", "21", "5", b"5", not_found(b"no..such.host"), b"",
                 id="a name not found"),
    pytest.param("::1", "{p}", "5", b"5", b"Checking for TCP/IP stack...\r\n" +
                 tries([b"::1"], b"{p}", listening=()) + REFUSED, b"",
                 id="an IPv6 address of its own"),
]


@pytest.mark.parametrize("address, port, timeout, echoed, console, err", UNREACHED)
def test_diagnostics_of_a_run_that_connects_nowhere(velk, binary, address, port, timeout,
                                                    echoed, console, err):
    p = closed_port("::1" if address == "::1" else "127.0.0.1")
    fill = {b"{pw}": b"%d" % (p + 65536), b"{p}": b"%d" % p}
    for k, v in fill.items():
        port = port.replace(k.decode(), v.decode())
        console, err = console.replace(k, v), err.replace(k, v)
    r = velk.run([address, port, timeout, "USER never"], binary=binary)
    assert r.out == (BANNER + b"IP=[" + address.encode() + b"], PORT=[" + port.encode() +
                     b"] TIMEOUT=[" + echoed + b"]\r\n" + console)
    assert r.code == 2
    assert r.err == quiet(binary, err)


# --- port 990 without ftps:// --------------------------------------------------------------------

IMPLICIT_PORT = 990


@pytest.fixture
def port_990():
    """Skip the test when 127.0.0.1 port 990 cannot be had (no privilege, or in use)."""
    try:
        listen_on("127.0.0.1", IMPLICIT_PORT).close()
    except OSError as e:
        pytest.skip("cannot listen on 127.0.0.1 port %d: %s" % (IMPLICIT_PORT, e))


# server steps, port argument, console after "Waiting for connect message...", exit code,
# standard error
PORT_990 = [
    # an implicit FTPS server waits for the ClientHello: the greeting never comes
    pytest.param([client_gone()], "990", b"Reading control line...>" + TIMED_OUT + NOT_READY, 4,
                 implicit_hint(b"127.0.0.1"), id="greeting times out"),
    pytest.param([close()], "990", b"Reading control line...>< line too short\r\n" + NOT_READY,
                 4, implicit_hint(b"127.0.0.1"), id="server closes"),
    pytest.param([client_gone()], "66526",
                 b"Reading control line...>" + TIMED_OUT + NOT_READY, 4,
                 port_warning(b"66526", b"990") + implicit_hint(b"127.0.0.1"),
                 id="port read as 990"),
    # a greeting that came and refused: the server speaks clear text
    pytest.param([send(b"421 busy\r\n")], "990", reply(b"421 busy") + NOT_READY, 5, b"",
                 id="greeting refused"),
]


@pytest.mark.parametrize("steps, port, passes, code, err", PORT_990)
def test_greeting_failure_on_port_990(velk, port_990, binary, steps, port, passes, code, err):
    r = velk.session(steps, ["USER u"], timeout="1", port=port, listen=IMPLICIT_PORT,
                     binary=binary)
    r.check(head(b"1", port=port.encode()) + passes + tail(code), code, b"", quiet(binary, err))


def test_greeting_failure_on_another_port_has_no_hint(velk, binary):
    r = velk.session([client_gone()], ["USER u"], timeout="1", binary=binary)
    r.check(head(b"1") + b"Reading control line...>" + TIMED_OUT + NOT_READY + tail(4), 4, b"",
            b"")


# --- TLS: the certificate's names, the trust store -----------------------------------------------

@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return session_certs(tmp_path_factory)


@pytest.fixture
def tls(velk, certs, tmp_path_factory):
    return Tls(velk, certs, str(tmp_path_factory.mktemp("no-ca-dir")))


# server certificate, address, pin (a certificate's name, None: none), the result line, exit
# code, the names the hint gives (None: no hint)
MISMATCHES = [
    pytest.param("other", "127.0.0.1", None, failed(untrusted(b"IP address mismatch")), 25,
                 [b"other.invalid"], id="IP address mismatch"),
    pytest.param("other", "localhost", None, failed(untrusted(b"hostname mismatch")), 25,
                 [b"other.invalid"], id="hostname mismatch"),
    pytest.param("elsewhere", "127.0.0.1", None, failed(untrusted(b"IP address mismatch")), 25,
                 [b"other.invalid", b"ftp.other.invalid", b"192.0.2.7", b"2001:db8::21"],
                 id="names and addresses of both families"),
    pytest.param("self", "127.0.0.1", None, failed(untrusted(b"self-signed certificate")), 25,
                 None, id="self-signed: not a question of names"),
    pytest.param("expired", "127.0.0.1", None, failed(untrusted(b"certificate has expired")),
                 25, None, id="expired: not a question of names"),
    pytest.param("other", "127.0.0.1", "other", PINNED, 0, None, id="pinned other name"),
]


@pytest.mark.parametrize("cert, host, pinned, result, code, names", MISMATCHES)
def test_certificate_names_hint(tls, cert, host, pinned, result, code, names):
    ctx = tls.context(cert)
    ok = code == 0
    script = [HI] + auth(ctx, may_fail=not ok) + (talk(b"200 noop\r\n") if ok else
                                                  [client_gone()])
    env = {"VELKFTP_TLS_PIN": pin(getattr(tls.certs, pinned + "_cert"))} if pinned else {}
    r = tls.session(script, ["AUTH TLS", "NOOP"], env=env, host=host)
    more = sending(b"NOOP") + reply(b"200 noop") if ok else b""
    r.check(head_at(host) + reply(b"220 hi") + READY + AUTH + result + more + tail(code), code,
            b"AUTH TLS\r\nNOOP\r\n" if ok else b"AUTH TLS\r\n",
            names_hint(names) if names else b"")


def trust_case(env, result, code, err, ident):
    """A row of TRUST."""
    return pytest.param(env, result, code, err, id=ident)


NO_ISSUER = failed(untrusted(b"unable to get local issuer certificate"))

# the client's settings ({missing}: a path that names nothing, {dir}: a directory, {file}: a
# regular file, {ca}: the test CA), the result line of AUTH TLS, exit code, standard error.
# Where the run goes on, PROT P and a protected download start TLS a second time: no second
# warning.
TRUST = [
    trust_case({"SSL_CERT_FILE": "{missing}"}, NO_ISSUER, 25,
               trust_warning(b"SSL_CERT_FILE", b"{missing}"), "SSL_CERT_FILE names nothing"),
    trust_case({"SSL_CERT_FILE": "{dir}"}, NO_ISSUER, 25,
               trust_warning(b"SSL_CERT_FILE", b"{dir}"), "SSL_CERT_FILE names a directory"),
    trust_case({"SSL_CERT_DIR": "{missing}"}, started(), 0,
               trust_warning(b"SSL_CERT_DIR", b"{missing}"), "SSL_CERT_DIR names nothing"),
    trust_case({"SSL_CERT_DIR": "{file}"}, started(), 0,
               trust_warning(b"SSL_CERT_DIR", b"{file}"), "SSL_CERT_DIR names a file"),
    trust_case({"SSL_CERT_FILE": "{missing}", "SSL_CERT_DIR": "{missing}"}, NO_ISSUER, 25,
               trust_warning(b"SSL_CERT_FILE", b"{missing}") +
               trust_warning(b"SSL_CERT_DIR", b"{missing}"), "both name nothing"),
    trust_case({}, started(), 0, b"", "both readable"),
    # the other TLS settings, checked before the connection, must not hide the warning
    trust_case({"SSL_CERT_FILE": "{missing}", "VELKFTP_TLS_CERT": "{client_cert}",
                "VELKFTP_TLS_KEY": "{client_key}"}, NO_ISSUER, 25,
               trust_warning(b"SSL_CERT_FILE", b"{missing}"), "with a client certificate"),
    trust_case({"SSL_CERT_DIR": "{missing}", "VELKFTP_TLS_PIN": "{pin}"}, PINNED, 0,
               trust_warning(b"SSL_CERT_DIR", b"{missing}"), "with a pin"),
]


@pytest.mark.parametrize("env, result, code, err", TRUST)
def test_trust_store_warning(tls, env, result, code, err):
    os.mkdir(tls.velk.path("adir"))
    tls.velk.write("afile", b"not a directory\n")
    fill = {"{missing}": tls.velk.path("no-such-ca.pem"), "{dir}": tls.velk.path("adir"),
            "{file}": tls.velk.path("afile"), "{client_cert}": tls.certs.client_cert,
            "{client_key}": tls.certs.client_key, "{pin}": pin(tls.certs.server_cert)}
    for k, v in fill.items():
        env = {n: s.replace(k, v) for n, s in env.items()}
        err = err.replace(k.encode(), v.encode())
    ok = code == 0
    ctx = tls.context()
    script = [HI] + auth(ctx, may_fail=not ok)
    script += (talk(b"200 prot\r\n") + download_steps(b"abc", ctx) if ok else [client_gone()])
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", "-f", "RETR f"], env=env)
    more = sending(b"PROT P") + reply(b"200 prot") + download_console(3) if ok else b""
    r.check(greeted() + AUTH + result + more + tail(code), code,
            b"AUTH TLS\r\nPROT P\r\nPASV\r\nRETR f\r\n" if ok else b"AUTH TLS\r\n",
            err + (untyped(b"RETR") if ok else b""))


def test_trust_store_warning_at_an_implicit_start(tls):
    missing = tls.velk.path("no-such-ca.pem")
    script = [starttls(tls.context(), may_fail=True), client_gone()]
    r = tls.session(script, ["USER u"], env={"SSL_CERT_FILE": missing}, host="ftps://127.0.0.1")
    r.check(implicit_head() + NO_ISSUER + tail(25), 25, b"",
            trust_warning(b"SSL_CERT_FILE", missing.encode()))
