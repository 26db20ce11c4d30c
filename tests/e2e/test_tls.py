"""FTPS against the fake server: AUTH and implicit TLS, verification and pins, client
certificates, protected data connections, CCC, and every way a handshake can fail.

The client trusts only the test CA (SSL_CERT_FILE, with SSL_CERT_DIR empty).
"""

import base64
import hashlib
import json
import os
import ssl
import warnings

import pytest

from common import (HANG_BOUND, HI, PASV_OK, PIN_HINT, addresses_of, data, greeted, marks,
                    run_binary, tries)
from conftest import Run
from fakeftp import (BANNER, DOWNLOAD_DONE, READY, UPLOAD_DONE, FakeFTP, accept, client_gone,
                     close, dclose, dhello, dnotify, drecv, dreset, dsend, dstarttls, hello, line,
                     listen_on, pasv, reply, reset, send, sending, sleep, starttls, stoptls, tail)
from tlscerts import pin, session_certs

SECRET = b"Tz7-s3cr3t"
TLS13 = b"TLSv1.3, TLS_AES_256_GCM_SHA384"
TLS12 = b"TLSv1.2, ECDHE-ECDSA-AES256-GCM-SHA384"
REUSED = b"Data connection protected: TLSv1.3, session reused.\r\n"
NEW_SESSION = b"Data connection protected: TLSv1.3, new session.\r\n"
ENDED = b"TLS ended on the control connection.\r\n"


def started(how=b"certificate verified", host=b"127.0.0.1", proto=TLS13):
    """Return the line of a control handshake that succeeded."""
    return b"TLS started: " + proto + b", " + how + b" for [" + host + b"].\r\n"


PINNED = started(b"public key pinned")


def failed(reason):
    return b"TLS negotiation failed: " + reason + b"\r\n"


def dfailed(reason):
    return b"TLS negotiation failed on data socket: " + reason + b"\r\n"


def untrusted(why):
    return b"certificate verify failed: " + why


NO_PIN = untrusted(b"public key matches no pin in VELKFTP_TLS_PIN")
AUTH = sending(b"AUTH TLS") + reply(b"234 go")


# --- the run: the test CA, a server context, the client's environment ----------------------------

@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return session_certs(tmp_path_factory)


class Tls:
    """Server contexts from the test certificates and client runs that trust the test CA."""

    def __init__(self, velk, certs, empty_dir):
        self.velk = velk
        self.certs = certs
        self.empty_dir = empty_dir
        self.names = []  # the SNI of each handshake, None when the client sent none

    def context(self, cert="server", version=None, client_ca=None, low=False):
        """Return a server context with the certificate `cert` ("server", "self", ...).

        `version` caps the protocol; `client_ca` demands a client certificate signed by it;
        `low` lets the context speak protocols that are too old for the client.
        """
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(getattr(self.certs, cert + "_cert"), getattr(self.certs, cert + "_key"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the old versions, on purpose
            if low:
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
                ctx.minimum_version = ssl.TLSVersion.TLSv1
            if version is not None:
                ctx.maximum_version = version
        if client_ca is not None:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(client_ca)
        ctx.sni_callback = lambda obj, name, c: self.names.append(name)
        return ctx

    def env(self, extra=None):
        """Return the client's environment: the test CA alone, no TLS setting but `extra`."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VELKFTP_TLS_") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        env.update(SSL_CERT_FILE=self.certs.ca, SSL_CERT_DIR=self.empty_dir)
        env.update(extra or {})
        return env

    def unconnected(self, args, env=None, host="127.0.0.1"):
        """Run the client with `args` at a port that listens but must see no connection: the
        run ends before it connects. {cport} in expected texts stands for that port."""
        with listen_on("127.0.0.1") as listener:
            port = listener.getsockname()[1]
            out, code = run_binary([host, str(port), "5"] + list(args), self.velk.cwd,
                                   env=self.env(env))
            listener.setblocking(False)
            with pytest.raises(BlockingIOError):
                listener.accept()  # nothing went on the wire
        r = Run(out, code)
        r.values = {"{cport}": port}
        return r

    def session(self, script, args, env=None, timeout="5", host="127.0.0.1", bound=HANG_BOUND):
        """Play `script` and run the client at `host` with `args`; `env` adds TLS settings."""
        server = FakeFTP(script).start()
        try:
            out, code = run_binary([host, str(server.cport), timeout] + list(args),
                                   self.velk.cwd, env=self.env(env), bound=bound)
        finally:
            server.join()
        return Run(out, code, server)


@pytest.fixture
def tls(velk, certs, tmp_path_factory):
    return Tls(velk, certs, str(tmp_path_factory.mktemp("no-ca-dir")))


def auth(ctx, may_fail=False):
    """Return the script steps of AUTH TLS answered 234 and a handshake with `ctx`."""
    return [line(), send(b"234 go\r\n"), starttls(ctx, may_fail)]


def talk(*replies):
    """Return steps that read one command line and send its reply, for each reply."""
    steps = []
    for r in replies:
        steps += [line(), send(r)]
    return steps


def download_steps(payload, ctx=None):
    """Return the steps of PASV and RETR sending `payload`, the data connection over TLS with
    `ctx` unless None, then 226."""
    return ([line(), pasv(), line(), send(b"150 go\r\n"), accept()] +
            ([dstarttls(ctx)] if ctx else []) +
            [dsend(payload), dclose(), send(b"226 done\r\n")])


def download_console(n, protected=REUSED, name=b"f"):
    """Return the console of download_steps for a payload of n bytes into local file `name`."""
    return (PASV_OK + b"Next transfer will recieve filename:" + name + b".\r\n" +
            sending(b"RETR " + name) + reply(b"150 go") + protected + b"Writing to " + name +
            b"..." + marks(n) + DOWNLOAD_DONE + reply(b"226 done"))


def upload_steps(ctx=None):
    """Return the steps of PASV and STOR recording the upload (over TLS with `ctx`), then 226."""
    return ([line(), pasv(), line(), send(b"150 go\r\n"), accept()] +
            ([dstarttls(ctx)] if ctx else []) + [drecv(), send(b"226 done\r\n")])


def upload_console(n, protected=REUSED, name=b"f"):
    return (PASV_OK + b"Next transfer will send filename:" + name + b".\r\n" +
            sending(b"STOR " + name) + reply(b"150 go") + protected + b"Reading from " + name +
            b"..." + marks(n) + UPLOAD_DONE + reply(b"226 done"))


def after_auth(wire):
    """Return what the client sent on the control connection after its AUTH line, raw."""
    i = bytes(wire).find(b"\r\n") + 2
    return bytes(wire[i:])


# --- a whole protected session -----------------------------------------------------------------


def test_login_and_transfers_over_tls(tls):
    """AUTH TLS, login, PROT P upload and download byte for byte, the password only encrypted."""
    up, down = data(2500, 3), data(1001, 4)
    tls.velk.write("up", up)
    ctx = tls.context()
    script = ([HI] + auth(ctx) + talk(b"331 pass\r\n", b"230 in\r\n", b"200 pbsz\r\n",
                                       b"200 prot\r\n") +
              upload_steps(ctx) + download_steps(down, ctx) + talk(b"221 bye\r\n"))
    r = tls.session(script, ["AUTH TLS", "USER u", b"PASS " + SECRET, "PBSZ 0", "PROT P",
                             "PASV", "+up", "STOR up", "PASV", "-f", "RETR f", "QUIT"])
    r.check(greeted() + AUTH + started() + sending(b"USER u") + reply(b"331 pass") +
            sending(b"PASS ********") + reply(b"230 in") + sending(b"PBSZ 0") +
            reply(b"200 pbsz") + sending(b"PROT P") + reply(b"200 prot") +
            upload_console(2500, name=b"up") + download_console(1001) + sending(b"QUIT") +
            reply(b"221 bye") + tail(0), 0,
            b"AUTH TLS\r\nUSER u\r\nPASS " + SECRET + b"\r\nPBSZ 0\r\nPROT P\r\nPASV\r\n"
            b"STOR up\r\nPASV\r\nRETR f\r\nQUIT\r\n")
    assert r.uploads == [up]
    assert r.server.data_ends == ["close_notify"], "an upload ends with close_notify"
    assert tls.velk.read("f") == down
    assert r.server.wire.startswith(b"AUTH TLS\r\n\x16\x03")
    assert SECRET not in r.server.wire and b"USER" not in after_auth(r.server.wire)
    assert up[:64] not in r.server.dwire, "the upload crossed in clear text"
    assert tls.names == [None, None, None], "an IP literal is sent as no SNI"


@pytest.mark.parametrize("n", [0, 1, 1000, 3 * 1024 * 1024 + 17])
def test_protected_download_byte_exact(tls, n):
    payload = data(n, n)
    ctx = tls.context()
    r = tls.session([HI] + auth(ctx) + talk(b"200 prot\r\n") + download_steps(payload, ctx),
                    ["AUTH TLS", "PROT P", "PASV", "-f", "RETR f"])
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            download_console(n) + tail(0), 0, b"AUTH TLS\r\nPROT P\r\nPASV\r\nRETR f\r\n")
    assert tls.velk.read("f") == payload


@pytest.mark.parametrize("n", [0, 1, 1000, 3 * 1024 * 1024 + 17])
def test_protected_upload_byte_exact(tls, n):
    payload = data(n, n + 1)
    tls.velk.write("f", payload)
    ctx = tls.context()
    r = tls.session([HI] + auth(ctx) + talk(b"200 prot\r\n") + upload_steps(ctx),
                    ["AUTH TLS", "PROT P", "PASV", "+f", "STOR f"])
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            upload_console(n) + tail(0), 0, b"AUTH TLS\r\nPROT P\r\nPASV\r\nSTOR f\r\n")
    assert r.uploads == [payload]
    assert r.server.data_ends == ["close_notify"]


# server steps once the upload is in (after the client's close_notify), console after the
# marks, exit code
UPLOAD_ENDS = [
    pytest.param([dclose(notify=False), send(b"226 done\r\n")],
                 UPLOAD_DONE + reply(b"226 done") + tail(0), 0, id="answered by EOF"),
    pytest.param([client_gone()],
                 UPLOAD_DONE + b"Error writing to data socket!\r\n" + tail(18), 18,
                 id="never answered"),
    pytest.param([dreset(), client_gone()],
                 UPLOAD_DONE + b"Error writing to data socket!\r\n" + tail(19), 19,
                 id="answered by a reset"),
]


@pytest.mark.parametrize("steps, console, code", UPLOAD_ENDS)
def test_protected_upload_end(tls, steps, console, code):
    payload = data(1500, 2)
    tls.velk.write("f", payload)
    ctx = tls.context()
    script = ([HI] + auth(ctx) + talk(b"200 prot\r\n") +
              [line(), pasv(), line(), send(b"150 go\r\n"), accept(), dstarttls(ctx),
               drecv(notify=False)] + steps)
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", "+f", "STOR f"], timeout="1",
                    bound=5)
    r.check(greeted(b"1") + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            PASV_OK + b"Next transfer will send filename:f.\r\n" + sending(b"STOR f") +
            reply(b"150 go") + REUSED + b"Reading from f...#1000#500" + console, code,
            b"AUTH TLS\r\nPROT P\r\nPASV\r\nSTOR f\r\n")
    assert r.uploads == [payload] and r.server.data_ends == ["close_notify"]


# data context of its own (else the control one's: the session resumes), how the server ends
# the download, data console line
@pytest.mark.parametrize("own, end, line_", [
    (False, [dclose(notify=False)], REUSED),
    (False, [dnotify()], REUSED),
    (True, [dclose()], NEW_SESSION),
], ids=["EOF without close_notify", "close_notify, connection left open",
        "other context, new session"])
def test_protected_download_variants(tls, own, end, line_):
    payload = data(2000, 9)
    ctx = tls.context()
    dctx = tls.context() if own else ctx
    steps = download_steps(payload, dctx)
    r = tls.session([HI] + auth(ctx) + talk(b"200 prot\r\n") + steps[:-2] + end + steps[-1:],
                    ["AUTH TLS", "PROT P", "PASV", "-f", "RETR f"], timeout="2", bound=6)
    r.check(greeted(b"2") + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            download_console(2000, line_) + tail(0), 0, b"AUTH TLS\r\nPROT P\r\nPASV\r\nRETR f\r\n")
    assert tls.velk.read("f") == payload


def test_tls12_server(tls):
    ctx = tls.context(version=ssl.TLSVersion.TLSv1_2)
    r = tls.session([HI] + auth(ctx) + talk(b"200 prot\r\n") + download_steps(b"abc", ctx),
                    ["AUTH TLS", "PROT P", "PASV", "-f", "RETR f"])
    r.check(greeted() + AUTH + started(proto=TLS12) + sending(b"PROT P") + reply(b"200 prot") +
            download_console(3, b"Data connection protected: TLSv1.2, session reused.\r\n") +
            tail(0), 0, b"AUTH TLS\r\nPROT P\r\nPASV\r\nRETR f\r\n")
    assert tls.velk.read("f") == b"abc"


# --- which commands start TLS, and what they protect ---------------------------------------------

# command, TLS started by its 234, data protected
AUTH_FORMS = [
    pytest.param(b"AUTH TLS", True, False, id="AUTH TLS"),
    pytest.param(b"auth tls", True, False, id="lower case"),
    pytest.param(b"AUTH TLS-C", True, False, id="TLS-C"),
    pytest.param(b"Auth tls-c", True, False, id="TLS-C mixed case"),
    pytest.param(b"AUTH SSL", True, True, id="SSL protects data"),
    pytest.param(b"AUTH TLS-P", True, True, id="TLS-P protects data"),
    pytest.param(b"auth ssl", True, True, id="ssl lower case"),
    # the server's 234 says that TLS comes next, however many spaces it let pass
    pytest.param(b"AUTH  TLS", True, False, id="two spaces"),
    # other commands answered 234 settle like any reply below 400 outside the table
    pytest.param(b"AUTH GSSAPI", False, False, id="other mechanism"),
    pytest.param(b"AUTH TLS X", False, False, id="more after the argument"),
]


@pytest.mark.parametrize("command, secure, protects", AUTH_FORMS)
def test_auth_forms(tls, command, secure, protects):
    ctx = tls.context()
    script = [HI, line(), send(b"234 go\r\n")] + ([starttls(ctx)] if secure else [])
    script += download_steps(b"xyz", ctx if protects else None) + talk(b"200 noop\r\n")
    r = tls.session(script, [command, "PASV", "-f", "RETR f", "NOOP"])
    r.check(greeted() + sending(command) + reply(b"234 go") + (started() if secure else b"") +
            download_console(3, REUSED if protects else b"") + sending(b"NOOP") +
            reply(b"200 noop") + tail(0), 0, command + b"\r\nPASV\r\nRETR f\r\nNOOP\r\n")
    assert tls.velk.read("f") == b"xyz"
    assert (b"NOOP" in r.server.wire) == (not secure)
    assert (b"\x16\x03" in r.server.dwire) == protects


def test_prot_c_after_prot_p_clears_data(tls):
    ctx = tls.context()
    script = ([HI] + auth(ctx) + talk(b"200 p\r\n") + download_steps(b"one", ctx) +
              talk(b"200 c\r\n") + download_steps(b"two") + talk(b"200 p again\r\n") +
              download_steps(b"three", ctx))
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", "-a", "RETR a", "prot c", "PASV",
                             "-b", "RETR b", "Prot p", "PASV", "-c", "RETR c"])
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 p") +
            download_console(3, name=b"a") + sending(b"prot c") + reply(b"200 c") +
            download_console(3, b"", b"b") + sending(b"Prot p") + reply(b"200 p again") +
            download_console(5, name=b"c") + tail(0), 0,
            b"AUTH TLS\r\nPROT P\r\nPASV\r\nRETR a\r\nprot c\r\nPASV\r\nRETR b\r\nProt p\r\n"
            b"PASV\r\nRETR c\r\n")
    assert [tls.velk.read(n) for n in "abc"] == [b"one", b"two", b"three"]


# commands before the one answered otherwise, that command, its reply, console line, code, the
# report's class: what the script asked for protection is not given up quietly, and no retry
# mends a server that does not offer it
REFUSALS = [
    pytest.param([], b"AUTH TLS", b"200 fine",
                 failed(b"the server answered AUTH with 200, not 234"), 24, "person",
                 id="AUTH TLS 200"),
    pytest.param([], b"AUTH SSL", b"202 whatever",
                 failed(b"the server answered AUTH with 202, not 234"), 24, "person",
                 id="AUTH SSL 202"),
    pytest.param([], b"AUTH TLS", b"534 no TLS here", b"", 5, "person", id="AUTH TLS 5xx"),
    pytest.param([b"AUTH TLS"], b"PROT P", b"202 not needed",
                 dfailed(b"the server answered PROT P with 202, not 200"), 26, "person",
                 id="PROT P 202"),
    pytest.param([b"AUTH TLS"], b"PROT P", b"536 no", b"", 5, "person", id="PROT P 5xx"),
]


def end_class(path):
    """Return the class of the end line of the run report at path."""
    with open(path, "rb") as f:
        return json.loads(f.read().splitlines()[-1])["class"]


@pytest.mark.parametrize("before, command, answer, result, code, cls", REFUSALS)
def test_refused_protection(tls, before, command, answer, result, code, cls):
    ctx = tls.context()
    script, console = [HI], greeted()
    for c in before:
        if c == b"AUTH TLS":
            script += auth(ctx)
            console += AUTH + started()
        else:
            script += talk(b"200 ok\r\n")
            console += sending(c) + reply(b"200 ok")
    script += talk(answer + b"\r\n") + [client_gone()]
    report = tls.velk.path("run.jsonl")
    r = tls.session(script, [c.decode() for c in before] + [command, "NOOP"],
                    env={"VELKFTP_REPORT": report})
    r.check(console + sending(command) + reply(answer) + result + tail(code), code,
            b"".join(c + b"\r\n" for c in before + [command]))
    assert end_class(report) == cls


def test_prot_c_refused_keeps_data_protected(tls):
    ctx = tls.context()
    script = [HI] + auth(ctx) + talk(b"200 p\r\n", b"202 keep it\r\n") + download_steps(b"xy", ctx)
    r = tls.session(script, ["AUTH TLS", "PROT P", "PROT C", "PASV", "-f", "RETR f"])
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 p") +
            sending(b"PROT C") + reply(b"202 keep it") + download_console(2) + tail(0), 0,
            b"AUTH TLS\r\nPROT P\r\nPROT C\r\nPASV\r\nRETR f\r\n")
    assert tls.velk.read("f") == b"xy"


# --- CCC ------------------------------------------------------------------------------------------


def test_ccc_returns_control_to_clear_text_and_keeps_data_protected(tls):
    ctx = tls.context()
    payload = data(1500, 5)
    script = ([HI] + auth(ctx) + talk(b"331 pass\r\n", b"230 in\r\n", b"200 prot\r\n",
                                       b"200 ccc\r\n") +
              [stoptls()] + talk(b"200 noop\r\n") + download_steps(payload, ctx) +
              talk(b"221 bye\r\n"))
    r = tls.session(script, ["AUTH TLS", "USER u", b"PASS " + SECRET, "PROT P", "CCC", "NOOP",
                             "PASV", "-f", "RETR f", "QUIT"])
    r.check(greeted() + AUTH + started() + sending(b"USER u") + reply(b"331 pass") +
            sending(b"PASS ********") + reply(b"230 in") + sending(b"PROT P") +
            reply(b"200 prot") + sending(b"CCC") + reply(b"200 ccc") + ENDED + sending(b"NOOP") +
            reply(b"200 noop") + download_console(1500) + sending(b"QUIT") + reply(b"221 bye") +
            tail(0), 0,
            b"AUTH TLS\r\nUSER u\r\nPASS " + SECRET + b"\r\nPROT P\r\nCCC\r\nNOOP\r\nPASV\r\n"
            b"RETR f\r\nQUIT\r\n")
    assert tls.velk.read("f") == payload
    assert SECRET not in r.server.wire
    assert r.server.wire.endswith(b"NOOP\r\nPASV\r\nRETR f\r\nQUIT\r\n"), "clear after CCC"


def test_ccc_refused_keeps_tls(tls):
    ctx = tls.context()
    script = [HI] + auth(ctx) + talk(b"202 no ccc here\r\n", b"200 noop\r\n")
    r = tls.session(script, ["AUTH TLS", "CCC", "NOOP"])
    r.check(greeted() + AUTH + started() + sending(b"CCC") + reply(b"202 no ccc here") +
            sending(b"NOOP") + reply(b"200 noop") + tail(0), 0, b"AUTH TLS\r\nCCC\r\nNOOP\r\n")
    assert b"NOOP" not in r.server.wire


# --- implicit FTPS -------------------------------------------------------------------------------


def implicit_head(timeout=b"5", host=b"ftps://127.0.0.1"):
    """Return the console of an implicit-FTPS run up to its first connect."""
    return (BANNER + b"IP=[" + host + b"], PORT=[{cport}] TIMEOUT=[" + timeout + b"]\r\n"
            b"Checking for TCP/IP stack...\r\n" +
            tries(addresses_of(host[len(b"ftps://"):].decode())))


WAITING = b"Waiting for connect message...\r\n"


@pytest.mark.parametrize("name", ["127.0.0.1", "localhost"])
def test_implicit_ftps(tls, name):
    ctx = tls.context()
    payload = data(2048, 6)
    script = ([starttls(ctx), HI] + talk(b"331 pass\r\n", b"230 in\r\n") +
              download_steps(payload, ctx) + talk(b"221 bye\r\n"))
    r = tls.session(script, ["USER u", b"PASS " + SECRET, "PASV", "-f", "RETR f", "QUIT"],
                    host="ftps://" + name)
    r.check(implicit_head(host=b"ftps://" + name.encode()) + started(host=name.encode()) +
            WAITING + reply(b"220 hi") + READY +
            sending(b"USER u") + reply(b"331 pass") + sending(b"PASS ********") +
            reply(b"230 in") + download_console(2048) + sending(b"QUIT") + reply(b"221 bye") +
            tail(0), 0, b"USER u\r\nPASS " + SECRET + b"\r\nPASV\r\nRETR f\r\nQUIT\r\n")
    assert tls.velk.read("f") == payload
    assert r.server.wire.startswith(b"\x16\x03") and SECRET not in r.server.wire
    sni = name if name == "localhost" else None
    assert tls.names == [sni, sni], "the data connection names the same server"


# server steps before the greeting, client environment, time-out, console after the connect,
# exit code, the report's class: a time-out or a closed connection is worth a retry, a fault of
# TLS is not
IMPLICIT_FAILURES = [
    pytest.param("self", [], {}, "5", failed(untrusted(b"self-signed certificate")), 25,
                 "person", id="self-signed"),
    # (a greeting at once could come before or after the client looks: no row for it)
    pytest.param(None, [hello(), send(b"220 clear greeting\r\n"), client_gone()], {}, "5",
                 failed(b"wrong version number"), 24, "person",
                 id="clear greeting after the ClientHello"),
    pytest.param(None, [hello(), close(), client_gone()], {}, "5",
                 failed(b"the server closed the connection"), 24, "retry", id="server closes"),
    pytest.param(None, [hello(), client_gone()], {}, "1", failed(b"timed out"), 24, "retry",
                 id="server stalls"),
    # 0 is no waiting, for a handshake as for any other wait: not a wait without a limit
    pytest.param(None, [hello(), client_gone()], {}, "0", failed(b"timed out"), 24, "retry",
                 id="server stalls, time-out 0"),
    # unusable pins: see test_unusable_settings_end_the_run_before_connecting
]


@pytest.mark.parametrize("cert, steps, env, timeout, console, code, cls", IMPLICIT_FAILURES)
def test_implicit_ftps_failures(tls, cert, steps, env, timeout, console, code, cls):
    if cert is not None:
        steps = [starttls(tls.context(cert), may_fail=True), client_gone()]
    report = tls.velk.path("run.jsonl")
    r = tls.session(steps, ["USER u"], env=dict(env, VELKFTP_REPORT=report), timeout=timeout,
                    host="ftps://127.0.0.1", bound=int(timeout) + 4)
    r.check(implicit_head(timeout.encode()) + console + tail(code), code, b"")
    assert b"USER" not in r.server.wire
    assert end_class(report) == cls


# --- verification of the server ------------------------------------------------------------------

def head_at(host):
    """Return the console up to the greeting of a run at `host`: each of its addresses in the
    resolver's order until 127.0.0.1, where the server listens (localhost may name ::1 too)."""
    return (BANNER + b"IP=[" + host.encode() + b"], PORT=[{cport}] TIMEOUT=[5]\r\n"
            b"Checking for TCP/IP stack...\r\n" + tries(addresses_of(host)) + WAITING)


# server certificate, host argument, settings (certificate name -> its pin), result line, code
VERIFY = [
    pytest.param("server", "127.0.0.1", {}, started(), 0, id="CA-signed, IP"),
    pytest.param("server", "localhost", {}, started(host=b"localhost"), 0, id="CA-signed, name"),
    pytest.param("self", "127.0.0.1", {}, failed(untrusted(b"self-signed certificate")), 25,
                 id="self-signed"),
    pytest.param("other", "127.0.0.1", {}, failed(untrusted(b"IP address mismatch")), 25,
                 id="other name, IP"),
    pytest.param("other", "localhost", {}, failed(untrusted(b"hostname mismatch")), 25,
                 id="other name, name"),
    pytest.param("expired", "127.0.0.1", {}, failed(untrusted(b"certificate has expired")), 25,
                 id="expired"),
    pytest.param("server", "127.0.0.1", {"SSL_CERT_FILE": "client_ca"},
                 failed(untrusted(b"unable to get local issuer certificate")), 25,
                 id="issuer not trusted"),
    # the server's own certificate as the trust file is an anchor (OpenSSL's partial chain),
    # with its names and dates still checked
    pytest.param("server", "127.0.0.1", {"SSL_CERT_FILE": "server_cert"}, started(), 0,
                 id="its own CA-signed certificate trusted, IP"),
    pytest.param("server", "localhost", {"SSL_CERT_FILE": "server_cert"},
                 started(host=b"localhost"), 0, id="its own CA-signed certificate trusted, name"),
    pytest.param("other", "127.0.0.1", {"SSL_CERT_FILE": "other_cert"},
                 failed(untrusted(b"IP address mismatch")), 25,
                 id="its own certificate trusted, the name still checked"),
    pytest.param("expired", "127.0.0.1", {"SSL_CERT_FILE": "expired_cert"},
                 failed(untrusted(b"certificate has expired")), 25,
                 id="its own certificate trusted, the dates still checked"),
    pytest.param("server", "127.0.0.1", {"SSL_CERT_FILE": "other_cert"},
                 failed(untrusted(b"unable to get local issuer certificate")), 25,
                 id="another server's certificate trusted"),
    pytest.param("self", "127.0.0.1", {"VELKFTP_TLS_PIN": ["self"]}, PINNED, 0,
                 id="pinned self-signed"),
    pytest.param("server", "127.0.0.1", {"VELKFTP_TLS_PIN": ["server"]}, PINNED, 0,
                 id="pinned CA-signed"),
    pytest.param("other", "127.0.0.1", {"VELKFTP_TLS_PIN": ["other"]}, PINNED, 0,
                 id="pinned other name"),
    pytest.param("self", "localhost", {"VELKFTP_TLS_PIN": ["server", "self"]},
                 started(b"public key pinned", b"localhost"), 0, id="second of two pins"),
    pytest.param("server", "127.0.0.1", {"VELKFTP_TLS_PIN": ["server", ""]}, PINNED, 0,
                 id="empty item after a pin"),
    pytest.param("server", "127.0.0.1", {"VELKFTP_TLS_PIN": ["self"]}, failed(NO_PIN), 25,
                 id="pin matches nothing, CA-signed"),
    pytest.param("server", "127.0.0.1", {"VELKFTP_TLS_PIN": ["self", "other"]}, failed(NO_PIN),
                 25, id="two pins match nothing"),
]


def settings(certs, env):
    """Return `env` with certificate names made into paths and pin lists into pins."""
    out = {}
    for k, v in env.items():
        if isinstance(v, list):
            v = ";".join(pin(getattr(certs, n + "_cert")) if n else "" for n in v)
        elif k == "SSL_CERT_FILE":
            v = getattr(certs, v)
        out[k] = v
    return out


@pytest.mark.parametrize("cert, host, env, result, code", VERIFY)
def test_verification(tls, cert, host, env, result, code):
    ctx = tls.context(cert)
    ok = code == 0
    script = [HI] + auth(ctx, may_fail=not ok)
    script += talk(b"331 pass\r\n", b"230 in\r\n") if ok else [client_gone()]
    r = tls.session(script, ["AUTH TLS", "USER u", b"PASS " + SECRET], env=settings(tls.certs, env),
                    host=host)
    more = (sending(b"USER u") + reply(b"331 pass") + sending(b"PASS ********") +
            reply(b"230 in")) if ok else b""
    r.check(head_at(host) + reply(b"220 hi") + READY + AUTH + result + more + tail(code), code,
            b"AUTH TLS\r\nUSER u\r\nPASS " + SECRET + b"\r\n" if ok else b"AUTH TLS\r\n")
    assert SECRET not in r.server.wire
    assert tls.names == [host if host == "localhost" else None], "SNI is the name, never an IP"


def unusable(line, host=b"127.0.0.1"):
    """Return the console of a run whose TLS settings cannot be used: `line` says why, before
    any connection, and the run ends there (no shutdown, no errorlevel line)."""
    return (BANNER + b"IP=[" + host + b"], PORT=[{cport}] TIMEOUT=[5]\r\n"
            b"Checking for TCP/IP stack...\r\n" + line)


# VELKFTP_TLS_PIN, the item refused ({pin}: the server's pin, {b64}: its base64 part), whether
# the item lacks sha256// (a hint shows the form)
BAD_PINS = [
    ("md5//AAAA", "md5//AAAA", True),
    ("sha256//", "sha256//", False),
    ("sha256//not base64!", "sha256//not base64!", False),
    ("sha256//QUJD", "sha256//QUJD", False),  # base64, but of 3 bytes
    ("SHA256//{b64}", "SHA256//{b64}", True),
    ("{pin};sha256-{b64}", "sha256-{b64}", True),
    ("{b64}", "{b64}", True),  # the base64 alone
    ("md5//AAAA;sha1//BBBB", "md5//AAAA", True),  # one hint for the list
]


@pytest.mark.parametrize("value, item, hinted", BAD_PINS)
def test_unusable_pin_gives_27_before_connecting(tls, value, item, hinted):
    good = pin(tls.certs.server_cert)
    fill = {"{pin}": good, "{b64}": good[len("sha256//"):]}
    for k, v in fill.items():
        value, item = value.replace(k, v), item.replace(k, v)
    r = tls.unconnected(["NOOP", "AUTH TLS", "USER u"], env={"VELKFTP_TLS_PIN": value})
    r.check(unusable(b"VELKFTP_TLS_PIN cannot be used: [" + item.encode() +
                     b"] is not sha256//<base64>\r\n"), 27, err=PIN_HINT if hinted else b"")


def other_pins(n):
    """Return n well-formed pins of keys that no server here has."""
    return ["sha256//" + base64.b64encode(hashlib.sha256(b"no key %d" % i).digest()).decode()
            for i in range(n)]


NO_PINS = b"VELKFTP_TLS_PIN cannot be used: it holds no pins\r\n"

# VELKFTP_TLS_PIN ({pin}: the server's pin), the line after the 234 (None: pinned, the run goes
# on). A list that is set must never turn pinning off, as "$OLD;$NEW" of two unset names would.
PIN_COUNTS = [
    pytest.param("", NO_PINS, id="empty"),
    pytest.param(";", NO_PINS, id="a separator alone"),
    pytest.param(" ; ; ", NO_PINS, id="separators and spaces"),
    pytest.param(";".join(["{pin}"] + other_pins(16)),
                 b"VELKFTP_TLS_PIN cannot be used: it holds more than 16 pins\r\n",
                 id="17 pins, the server's first"),
    pytest.param(";".join(other_pins(15) + ["{pin}"]), None, id="16 pins, the server's last"),
]


@pytest.mark.parametrize("value, result", PIN_COUNTS)
def test_pin_list_count(tls, value, result):
    value = value.replace("{pin}", pin(tls.certs.server_cert))
    env = {"VELKFTP_TLS_PIN": value}
    if result is not None:
        r = tls.unconnected(["AUTH TLS", "NOOP"], env=env)
        r.check(unusable(result), 27, err=b"")
        return
    script = [HI] + auth(tls.context()) + talk(b"200 noop\r\n")
    r = tls.session(script, ["AUTH TLS", "NOOP"], env=env)
    r.check(greeted() + AUTH + PINNED + sending(b"NOOP") + reply(b"200 noop") + tail(0), 0,
            b"AUTH TLS\r\nNOOP\r\n", b"")


# --- failed control handshakes -------------------------------------------------------------------

# server steps after the AUTH line, time-out, result line, ClientHello sent
HANDSHAKE_FAILURES = [
    pytest.param([send(b"234 go\r\nXYZ")], "5",
                 failed(b"the server sent data before the TLS handshake"), False,
                 id="bytes after 234"),
    pytest.param([send(b"234 go\r\n\x16\x03\x03\x00\x02\x02\x28")], "5",
                 failed(b"the server sent data before the TLS handshake"), False,
                 id="TLS record after 234"),
    pytest.param([send(b"234 go\r\n"), hello(), send(b"garbage, not TLS\r\n")], "5",
                 failed(b"wrong version number"), True, id="garbage after the ClientHello"),
    pytest.param([send(b"234 go\r\n"), hello(), close()], "5",
                 failed(b"the server closed the connection"), True,
                 id="server closes in handshake"),
    pytest.param([send(b"234 go\r\n"), close()], "5",
                 failed(b"the server closed the connection"), True, id="server closes at once"),
    pytest.param([send(b"234 go\r\n"), hello(), reset()], "5",
                 failed(b"Connection reset by peer"), True, id="server resets in handshake"),
    pytest.param([send(b"234 go\r\n"), hello()], "1", failed(b"timed out"), True,
                 id="server stalls in handshake"),
    pytest.param([send(b"234 go\r\n"), sleep(0.2)], "1", failed(b"timed out"), True,
                 id="server stalls before the ClientHello is read"),
]


def one_hello(rest):
    """Return True when `rest` is one whole TLS handshake record (a ClientHello)."""
    return rest[:1] == b"\x16" and len(rest) == 5 + int.from_bytes(rest[3:5], "big")


@pytest.mark.parametrize("steps, timeout, result, hello_sent", HANDSHAKE_FAILURES)
def test_control_handshake_failures(tls, steps, timeout, result, hello_sent):
    script = [HI, line()] + steps + [client_gone()]
    r = tls.session(script, ["AUTH TLS", "USER u"], timeout=timeout, bound=int(timeout) + 4)
    r.check(greeted(timeout.encode()) + AUTH + result + tail(24), 24)
    rest = after_auth(r.server.wire)
    assert one_hello(rest) if hello_sent else rest == b"", rest
    # a ClientHello that no step read reaches the recording of the end; nothing else may
    assert r.sent in (b"AUTH TLS\r\n", b"AUTH TLS\r\n" + rest), r.sent


def test_protocol_older_than_tls12_is_refused(tls):
    ctx = tls.context(version=ssl.TLSVersion.TLSv1_1, low=True)
    script = [HI] + auth(ctx, may_fail=True) + [client_gone()]
    r = tls.session(script, ["AUTH TLS", "USER u"])
    r.check(greeted() + AUTH + failed(b"tlsv1 alert protocol version") + tail(24), 24,
            b"AUTH TLS\r\n")
    assert len(r.server.tls_failures) == 1


# --- client certificates -------------------------------------------------------------------------


def combined(tls):
    """Return a PEM file holding the client certificate and its key."""
    path = tls.velk.path("both.pem")
    with open(path, "wb") as f:
        for p in (tls.certs.client_cert, tls.certs.client_key):
            with open(p, "rb") as src:
                f.write(src.read())
    return path


def test_client_certificate_accepted(tls):
    c = tls.certs
    ctx = tls.context(client_ca=c.client_ca)
    script = [HI] + auth(ctx) + talk(b"200 prot\r\n") + download_steps(b"abc", ctx)
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", "-f", "RETR f"],
                    env={"VELKFTP_TLS_CERT": c.client_cert, "VELKFTP_TLS_KEY": c.client_key})
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            download_console(3) + tail(0), 0, b"AUTH TLS\r\nPROT P\r\nPASV\r\nRETR f\r\n")
    assert tls.velk.read("f") == b"abc"


def test_client_key_defaults_to_certificate_file(tls):
    ctx = tls.context(client_ca=tls.certs.client_ca)
    script = [HI] + auth(ctx) + talk(b"200 noop\r\n")
    r = tls.session(script, ["AUTH TLS", "NOOP"], env={"VELKFTP_TLS_CERT": combined(tls)})
    r.check(greeted() + AUTH + started() + sending(b"NOOP") + reply(b"200 noop") + tail(0), 0,
            b"AUTH TLS\r\nNOOP\r\n")


# client settings (names of Certs attributes, or "missing", "dir", "fifo", "junk" in the run's
# directory), what is refused ("certificate" or "key"), the setting that names it, the reason
CLIENT_UNUSABLE = [
    pytest.param({"VELKFTP_TLS_CERT": "client_cert", "VELKFTP_TLS_KEY": "client_key_encrypted"},
                 "key", "VELKFTP_TLS_KEY", b"bad decrypt", id="encrypted key"),
    pytest.param({"VELKFTP_TLS_CERT": "client_cert", "VELKFTP_TLS_KEY": "missing"}, "key",
                 "VELKFTP_TLS_KEY", b"No such file or directory", id="key file missing"),
    pytest.param({"VELKFTP_TLS_CERT": "client_cert", "VELKFTP_TLS_KEY": "dir"}, "key",
                 "VELKFTP_TLS_KEY", b"not a regular file", id="key path is a directory"),
    # with no writer, an open that waits for one would hang the run
    pytest.param({"VELKFTP_TLS_CERT": "client_cert", "VELKFTP_TLS_KEY": "fifo"}, "key",
                 "VELKFTP_TLS_KEY", b"not a regular file", id="key path is a FIFO"),
    pytest.param({"VELKFTP_TLS_CERT": "fifo", "VELKFTP_TLS_KEY": "client_key"}, "certificate",
                 "VELKFTP_TLS_CERT", b"not a regular file", id="certificate path is a FIFO"),
    pytest.param({"VELKFTP_TLS_CERT": "fifo"}, "certificate", "VELKFTP_TLS_CERT",
                 b"not a regular file", id="certificate and key path is a FIFO"),
    pytest.param({"VELKFTP_TLS_CERT": "dir", "VELKFTP_TLS_KEY": "client_key"}, "certificate",
                 "VELKFTP_TLS_CERT", b"not a regular file", id="certificate path is a directory"),
    pytest.param({"VELKFTP_TLS_CERT": "client_cert", "VELKFTP_TLS_KEY": "junk"}, "key",
                 "VELKFTP_TLS_KEY", b"unsupported", id="key file not PEM"),
    pytest.param({"VELKFTP_TLS_CERT": "client_cert", "VELKFTP_TLS_KEY": "server_key"}, "key",
                 "VELKFTP_TLS_KEY", b"key values mismatch", id="key of another certificate"),
    pytest.param({"VELKFTP_TLS_CERT": "client_cert"}, "key", "VELKFTP_TLS_CERT", b"unsupported",
                 id="certificate file holds no key"),
    pytest.param({"VELKFTP_TLS_CERT": "missing", "VELKFTP_TLS_KEY": "client_key"},
                 "certificate", "VELKFTP_TLS_CERT", b"No such file or directory",
                 id="certificate file missing"),
    pytest.param({"VELKFTP_TLS_CERT": "junk", "VELKFTP_TLS_KEY": "client_key"}, "certificate",
                 "VELKFTP_TLS_CERT", b"no start line", id="certificate file not PEM"),
    pytest.param({"VELKFTP_TLS_KEY": "client_key"}, "key", "VELKFTP_TLS_KEY",
                 b"no client certificate is set", id="key without a certificate"),
]


def client_settings(tls, env):
    """Return `env` with the certificate and key settings, names of Certs attributes or
    "missing", "dir", "fifo", "junk" in the run's directory, made into paths."""
    # run as root, no mode makes a file unreadable: missing files and a directory stand in
    os.mkdir(tls.velk.path("dir"))
    os.mkfifo(tls.velk.path("fifo"))
    tls.velk.write("junk", b"not a PEM file\n")
    local = {"missing": "missing.pem", "dir": "dir", "fifo": "fifo", "junk": "junk"}
    return {k: v if k == "VELKFTP_TLS_PIN" else
            tls.velk.path(local[v]) if v in local else getattr(tls.certs, v)
            for k, v in env.items()}


@pytest.mark.parametrize("env, what, named, reason", CLIENT_UNUSABLE)
def test_unusable_client_certificate_gives_27_before_connecting(tls, env, what, named, reason):
    env = client_settings(tls, env)
    r = tls.unconnected(["NOOP", "AUTH TLS", "USER u"], env=env)
    r.check(unusable(b"TLS client %s [%s] cannot be used: %s\r\n" % (
        what.encode(), env[named].encode(), reason)), 27, err=b"")


# the address argument and the commands: whether the run asks for TLS at once, later or never,
# settings that are set and cannot be used end it before it connects
RUN_KINDS = [
    pytest.param("127.0.0.1", ["NOOP", "AUTH TLS", "USER u"], id="AUTH TLS later"),
    pytest.param("ftps://127.0.0.1", ["USER u"], id="implicit FTPS"),
    pytest.param("127.0.0.1", ["USER u", "QUIT"], id="no TLS asked"),
]
# settings, the console line, standard error
SETTINGS_UNUSABLE = [
    pytest.param({"VELKFTP_TLS_PIN": "md5//x"},
                 b"VELKFTP_TLS_PIN cannot be used: [md5//x] is not sha256//<base64>\r\n", PIN_HINT,
                 id="bad pin"),
    pytest.param({"VELKFTP_TLS_PIN": ""}, NO_PINS, b"", id="empty pin list"),
    pytest.param({"VELKFTP_TLS_CERT": "missing", "VELKFTP_TLS_KEY": "client_key"},
                 b"TLS client certificate [{path}] cannot be used: No such file or directory\r\n",
                 b"", id="certificate file missing"),
]


@pytest.mark.parametrize("env, line, err", SETTINGS_UNUSABLE)
@pytest.mark.parametrize("host, args", RUN_KINDS)
def test_unusable_settings_end_the_run_before_connecting(tls, host, args, env, line, err):
    env = client_settings(tls, env)
    r = tls.unconnected(args, env=env, host=host)
    r.check(unusable(line.replace(b"{path}", tls.velk.path("missing.pem").encode()),
                     host.encode()), 27, err=err)


@pytest.mark.parametrize("empty", ["VELKFTP_TLS_CERT", "VELKFTP_TLS_KEY"])
def test_empty_certificate_setting_is_no_setting(tls, empty):
    # an empty VELKFTP_TLS_PIN is a list without pins (27); these are simply unset
    script = [HI] + auth(tls.context()) + talk(b"200 noop\r\n")
    r = tls.session(script, ["AUTH TLS", "NOOP"], env={empty: ""})
    r.check(greeted() + AUTH + started() + sending(b"NOOP") + reply(b"200 noop") + tail(0), 0,
            b"AUTH TLS\r\nNOOP\r\n", b"")




def refused_late(reason):
    """Return the console of a refusal that comes with the first read after the handshake."""
    return (started() + sending(b"USER u") + b"Reading control line...>< error on read:-1\r\n" +
            failed(reason))


# client settings (names of Certs attributes), highest protocol of the server, console after
# the 234, code
CLIENT_REFUSED = [
    pytest.param({}, ssl.TLSVersion.TLSv1_2, failed(b"sslv3 alert handshake failure"), 24,
                 id="no client certificate, TLS 1.2"),
    pytest.param({"VELKFTP_TLS_CERT": "self_cert", "VELKFTP_TLS_KEY": "self_key"},
                 ssl.TLSVersion.TLSv1_2, failed(b"tlsv1 alert unknown ca"), 24,
                 id="certificate the server does not trust, TLS 1.2"),
    # Under TLS 1.3 the client's handshake is over before the server judges its certificate:
    # the refusal, an alert, arrives as the first read fails, and it is a TLS failure all the same.
    pytest.param({}, None, refused_late(b"tlsv13 alert certificate required"), 24,
                 id="no client certificate, TLS 1.3"),
    pytest.param({"VELKFTP_TLS_CERT": "self_cert", "VELKFTP_TLS_KEY": "self_key"}, None,
                 refused_late(b"tlsv1 alert unknown ca"), 24,
                 id="certificate the server does not trust, TLS 1.3"),
]


@pytest.mark.parametrize("env, version, result, code", CLIENT_REFUSED)
def test_client_certificate_refused(tls, env, version, result, code):
    env = {k: getattr(tls.certs, v) for k, v in env.items()}
    ctx = tls.context(version=version, client_ca=tls.certs.client_ca)
    script = [HI] + auth(ctx, may_fail=True) + [client_gone()]
    r = tls.session(script, ["AUTH TLS", "USER u"], env=env)
    r.check(greeted() + AUTH + result + tail(code), code)
    assert len(r.server.tls_failures) == 1


# --- failed data handshakes ----------------------------------------------------------------------

GO = send(b"150 go\r\n")

# server steps from the transfer command on ("self": a handshake with the self-signed
# certificate, which the client refuses), time-out, result line, code, the report's class
DATA_FAILURES = [
    pytest.param([GO, accept(), dhello(), dsend(b"garbage, not TLS\r\n")], "5",
                 dfailed(b"wrong version number"), 26, "person",
                 id="garbage after the ClientHello"),
    pytest.param([GO, accept(), dhello(), dclose()], "5",
                 dfailed(b"the server closed the connection"), 26, "retry", id="server closes"),
    # sent before the 150, so they are there when the client looks
    pytest.param([accept(), dsend(b"early bytes"), GO], "5",
                 dfailed(b"the server sent data before the TLS handshake"), 26, "person",
                 id="server speaks first"),
    pytest.param([GO, accept(), dhello()], "1", dfailed(b"timed out"), 26, "retry",
                 id="server stalls"),
    pytest.param("self", "5", dfailed(untrusted(b"self-signed certificate")), 25, "person",
                 id="untrusted data certificate"),
]
TRANSFERS = [("-", b"RETR", b"recieve"), ("+", b"STOR", b"send")]


@pytest.mark.parametrize("sign, command, verb", TRANSFERS, ids=["download", "upload"])
@pytest.mark.parametrize("steps, timeout, result, code, cls", DATA_FAILURES)
def test_data_handshake_failures(tls, steps, timeout, result, code, cls, sign, command, verb):
    payload = data(3000, 8)
    tls.velk.write("f", payload)
    if steps == "self":
        steps = [GO, accept(), dstarttls(tls.context("self"), may_fail=True)]
    closed = steps[-1][0] == "dclose"
    script = ([HI] + auth(tls.context()) + talk(b"200 prot\r\n") + [line(), pasv(), line()] +
              steps + ([] if closed else [drecv(reset_ok=True)]) + [client_gone()])
    report = tls.velk.path("run.jsonl")
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", sign + "f", command + b" f", "NOOP"],
                    env={"VELKFTP_REPORT": report}, timeout=timeout, bound=int(timeout) + 4)
    r.check(greeted(timeout.encode()) + AUTH + started() + sending(b"PROT P") +
            reply(b"200 prot") + PASV_OK + b"Next transfer will " + verb + b" filename:f.\r\n" +
            sending(command + b" f") + reply(b"150 go") + result + tail(code), code,
            b"AUTH TLS\r\nPROT P\r\nPASV\r\n" + command + b" f\r\n")
    assert end_class(report) == cls
    assert tls.velk.read("f") == payload, "a failed data handshake touched the local file"
    assert payload[:32] not in r.server.dwire, "file bytes went out on a failed data connection"
    if not closed:
        assert r.server.data_ends == ["reset"], "a failed data connection ends with a reset"


# --- the key share of a data connection's handshake ---------------------------------------------

GROUP_IDS = {b"P-256": 0x17, b"P-384": 0x18, b"P-521": 0x19, b"X25519": 0x1D}


def key_shares(wire):
    """Return the group ids of the key shares offered by each ClientHello that opens a TLS
    connection in `wire` (the raw bytes of the data connections, one after another)."""
    out = []
    at = 0
    while True:
        at = bytes(wire).find(b"\x16\x03\x01", at)
        if at < 0:
            return out
        body = bytes(wire[at + 5:at + 5 + int.from_bytes(wire[at + 3:at + 5], "big")])
        at += 5
        if body[:1] != b"\x01":
            continue  # not a ClientHello
        p = 4 + 2 + 32
        p += 1 + body[p]  # session id
        p += 2 + int.from_bytes(body[p:p + 2], "big")  # cipher suites
        p += 1 + body[p]  # compression methods
        end = p + 2 + int.from_bytes(body[p:p + 2], "big")
        p += 2
        groups = None
        while p + 4 <= end:
            kind, n = int.from_bytes(body[p:p + 2], "big"), int.from_bytes(body[p + 2:p + 4], "big")
            if kind == 51:  # key_share
                shares, q, groups = body[p + 6:p + 4 + n], 0, []
                while q + 4 <= len(shares):
                    groups.append(int.from_bytes(shares[q:q + 2], "big"))
                    q += 4 + int.from_bytes(shares[q + 2:q + 4], "big")
            p += 4 + n
        out.append(groups)


@pytest.mark.parametrize("configured, server", [
    (b"P-384:P-256:X25519", "prime256v1"),  # this machine's kind: the server takes the third
    (b"X25519:P-256", "prime256v1"),
    (b"P-256:P-384", "secp384r1"),
])
def test_data_handshake_offers_the_control_connections_group(tls, tmp_path, configured, server):
    """Each data connection's hello offers its key share in the group that the control
    connection's handshake agreed, not the first configured one that the server refuses."""
    conf = tmp_path / "openssl.cnf"
    conf.write_bytes(b"openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                     b"[sys]\nGroups = " + configured + b"\n")
    ctx = tls.context()
    ctx.set_ecdh_curve(server)
    down = data(3000, 7)
    tls.velk.write("up", down)
    script = ([HI] + auth(ctx) + talk(b"200 prot\r\n") + upload_steps(ctx) +
              download_steps(down, ctx))
    r = tls.session(script, ["AUTH TLS", "PROT P", "PASV", "+up", "STOR up", "PASV", "-f",
                             "RETR f"], env={"OPENSSL_CONF": str(conf)})
    r.check(greeted() + AUTH + started() + sending(b"PROT P") + reply(b"200 prot") +
            upload_console(3000, name=b"up") + download_console(3000) + tail(0), 0)
    want = {"prime256v1": 0x17, "secp384r1": 0x18}[server]
    assert key_shares(r.server.dwire) == [[want], [want]]
    assert key_shares(r.server.wire)[0] == [GROUP_IDS[configured.split(b":")[0]]]
