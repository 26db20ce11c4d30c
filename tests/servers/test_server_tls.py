"""FTPS against real servers: explicit TLS with each AUTH form under TLS 1.3 and 1.2, clear
data after PROT C, 100 MB each way under TLS 1.3, CCC, implicit FTPS, server certificates the
client must refuse or may pin, a client certificate, and what crosses the wire in clear.

Every server here refuses a login in clear text; vsftpd also refuses a data connection that
does not resume the control connection's TLS session (require_ssl_reuse).
"""

import hashlib
import os
import re

import pytest

from conftest import (CLEAR_USER_REFUSED, PASSWORD, USER, Relay, bye, clear_part, download,
                      echo, exchange, greeted, greeted_implicit, login, login_text, protected,
                      run_client, secured, tail, tls_started, upload)
import tlscerts

SERVERS = ["pyftpdlib", "vsftpd"]
# one byte, just over one TLS record, several hundred records (empty ones: test_empty_files)
SIZES = [1, 16385, 1000000]
BIG = 100 * 1000 * 1000


def sha(data):
    """Return the SHA-256 hex digest of data."""
    return hashlib.sha256(data).hexdigest()


def via_for(who):
    """Return how a login as `who` reaches the client: the user's password never goes into
    the command line, which any local user may read."""
    return "file" if who == "user" else "args"


class Batch:
    """TYPE I, an upload and a download of each size, then a LIST, over connections that print
    `protection` (b"" when clear) as their transfers start."""

    def __init__(self, server, client_dir, sizes, protection, tag=""):
        self.client_dir = client_dir
        self.protection = protection
        # binary: pyftpdlib's ASCII type would turn every LF of a download into CR LF
        self.commands, self.text, self.pairs = ["TYPE I"], exchange("TYPE I", echo(200)), []
        for n in sizes:
            up, down = "u%s%d" % (tag, n), "d%s%d" % (tag, n)
            local, remote = os.urandom(n), os.urandom(n)
            (client_dir / up).write_bytes(local)
            server.put(down, remote)
            self.commands += ["PASV", "+" + up, "STOR " + up, "PASV", "-" + down, "RETR " + down]
            self.text += (upload(up, "STOR " + up, n, protection) +
                          download(down, "RETR " + down, n, protection))
            self.pairs += [(server.work / up, local), (client_dir / down, remote)]
        self.listing = "list%s.txt" % tag
        self.commands += ["PASV", "-" + self.listing, "LIST"]

    def console(self):
        """Return the batch's console, once run: the LIST's size is known only then."""
        path = self.client_dir / self.listing
        # a run that never got there fails on the console, which shows where it went astray
        size = len(path.read_bytes()) if path.exists() else 0
        return self.text + download(self.listing, "LIST", size, self.protection)

    def check(self):
        """Compare every copy with its original; the listing must name every file."""
        for path, original in self.pairs:
            assert sha(path.read_bytes()) == sha(original), "copy %s" % path.name
        rows = (self.client_dir / self.listing).read_bytes().split(b"\r\n")
        assert rows[-1] == b""
        names = {r.rsplit(b" ", 1)[-1].decode() for r in rows[:-1]}
        assert names >= {path.name for path, _ in self.pairs}


# AUTH as sent, the commands after the login that protect data (none where AUTH itself does),
# who logs in, and the feature a server needs for the row
AUTH_ROWS = [
    pytest.param("AUTH TLS", ["PBSZ 0", "PROT P"], "user", None, id="tls-user"),
    pytest.param("AUTH TLS", ["PBSZ 0", "PROT P"], "anonymous", None, id="tls-anonymous"),
    pytest.param("auth tls-c", ["pbsz 0", "prot p"], "user", None, id="tls-c-lower-case"),
    pytest.param("AUTH SSL", [], "user", "auth-protects-data", id="ssl-no-prot"),
    pytest.param("AUTH TLS-P", [], "user", "auth-protects-data", id="tls-p-no-prot"),
]


@pytest.mark.parametrize("auth,protect,who,feature", AUTH_ROWS)
@pytest.mark.parametrize("top", ["1.3", "1.2"])
@pytest.mark.parametrize("name", SERVERS)
def test_protected_session(start_ftps, client_dir, name, top, auth, protect, who, feature):
    server = start_ftps(name, top)
    if feature:
        server.needs(feature)
    via = via_for(who)
    batch = Batch(server, client_dir, SIZES, protected(server))
    run = run_client(server, [auth] + login(who) + protect + batch.commands + ["QUIT"],
                     client_dir, via)
    run.check(greeted(via) + secured(auth, server) + login_text(who) +
              b"".join(exchange(c, echo(200)) for c in protect) + batch.console() + bye(), 0)
    batch.check()


@pytest.mark.parametrize("top", ["1.3", "1.2"])
@pytest.mark.parametrize("name", SERVERS)
def test_empty_files(start_ftps, client_dir, name, top):
    # An empty upload sends close_notify right after its handshake, and an empty download gets
    # one; either way the next data connection must still resume a session (vsftpd refuses
    # one that does not).
    server = start_ftps(name, top)
    (client_dir / "empty.up").write_bytes(b"")
    server.put("empty.down", b"")
    after = Batch(server, client_dir, [1], protected(server))
    commands = (["AUTH TLS"] + login("user") +
                ["PBSZ 0", "PROT P", "TYPE I", "PASV", "+empty.up", "STOR empty.up",
                 "PASV", "-empty.down", "RETR empty.down", "PASV", "+empty.up", "STOR again.up"] +
                after.commands + ["QUIT"])
    run = run_client(server, commands, client_dir, "file")
    run.check(greeted("file") + secured("AUTH TLS", server) + login_text("user") +
              b"".join(exchange(c, echo(200)) for c in ["PBSZ 0", "PROT P", "TYPE I"]) +
              upload("empty.up", "STOR empty.up", 0, protected(server)) +
              download("empty.down", "RETR empty.down", 0, protected(server)) +
              upload("empty.up", "STOR again.up", 0, protected(server)) +
              after.console() + bye(), 0)
    after.check()
    for path in server.work / "empty.up", server.work / "again.up", client_dir / "empty.down":
        assert path.read_bytes() == b""


@pytest.mark.parametrize("name", SERVERS)
def test_prot_clear_after_private(start_ftps, client_dir, name):
    # a server that allows clear transfers: had the client kept TLS after PROT C, the upload
    # would hold its handshake and the download would wait for one
    server = start_ftps(name, data="clear")
    sizes = [1, 16385]
    private = Batch(server, client_dir, sizes, protected(server), "p")
    clear = Batch(server, client_dir, sizes, b"", "c")
    again = Batch(server, client_dir, [], protected(server), "a")
    commands = (["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P"] + private.commands +
                ["PROT C"] + clear.commands + ["PROT P"] + again.commands + ["QUIT"])
    run = run_client(server, commands, client_dir, "file")
    run.check(greeted("file") + secured("AUTH TLS", server) + login_text("user") +
              exchange("PBSZ 0", echo(200)) + exchange("PROT P", echo(200)) +
              private.console() + exchange("PROT C", echo(200)) + clear.console() +
              exchange("PROT P", echo(200)) + again.console() + bye(), 0)
    for batch in private, clear, again:
        batch.check()


@pytest.mark.parametrize("name", SERVERS)
def test_100mb_each_way_tls13(start_ftps, client_dir, name):
    # The ticket trap: a TLS 1.3 server sends session tickets on the data connection after the
    # handshake. An uploader that closes with them unread makes the system answer with a
    # reset, which may destroy the upload's tail before the server has read it.
    server = start_ftps(name, "1.3")
    local, remote = os.urandom(BIG), os.urandom(BIG)
    (client_dir / "up.bin").write_bytes(local)
    server.put("down.bin", remote)
    commands = ["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P", "TYPE I",
                                               "PASV", "+up.bin", "STOR up.bin",
                                               "PASV", "-down.bin", "RETR down.bin", "QUIT"]
    run = run_client(server, commands, client_dir, "file")
    run.check(greeted("file") + secured("AUTH TLS", server) + login_text("user") +
              b"".join(exchange(c, echo(200)) for c in ["PBSZ 0", "PROT P", "TYPE I"]) +
              upload("up.bin", "STOR up.bin", BIG, protected(server)) +
              download("down.bin", "RETR down.bin", BIG, protected(server)) + bye(), 0)
    assert sha((server.work / "up.bin").read_bytes()) == sha(local)
    assert sha((client_dir / "down.bin").read_bytes()) == sha(remote)


@pytest.mark.parametrize("name", SERVERS)
def test_ccc(start_ftps, client_dir, name):
    server = start_ftps(name)
    server.needs("ccc")
    relay = Relay(server.port)
    seen = relay.view(server)
    batch = Batch(server, client_dir, [1000], protected(server))
    run = run_client(seen, ["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P", "CCC"] +
                     batch.commands + ["QUIT"], client_dir, "file")
    relay.wait()
    # data protection outlives CCC; what follows it on the control connection is clear
    run.check(greeted("file") + secured("AUTH TLS", seen) + login_text("user") +
              exchange("PBSZ 0", echo(200)) + exchange("PROT P", echo(200)) +
              exchange("CCC", echo(200)) + b"TLS ended on the control connection.\r\n" +
              batch.console() + bye(), 0)
    batch.check()
    assert relay.up.endswith(b"LIST\r\nQUIT\r\n")
    assert PASSWORD.encode() not in relay.up


def test_ccc_refused(ftps, client_dir):
    # a refused CCC ends the run like any refusal, with TLS still on: no "TLS ended" line
    run = run_client(ftps, ["AUTH TLS"] + login("user") + ["CCC", "QUIT"], client_dir, "file")
    run.check(greeted("file") + secured("AUTH TLS", ftps) + login_text("user") +
              exchange("CCC", echo(500)) + tail(5), 5)


@pytest.mark.parametrize("who", ["user", "anonymous"])
@pytest.mark.parametrize("name", SERVERS)
def test_implicit(start_ftps, client_dir, name, who):
    server = start_ftps(name, implicit=True)
    relay = Relay(server.port)
    seen = relay.view(server)
    via = via_for(who)
    # vsftpd refuses transfers under implicit TLS until PROT P, as under AUTH TLS
    protect = ["PBSZ 0", "PROT P"]
    batch = Batch(server, client_dir, SIZES, protected(server))
    run = run_client(seen, login(who) + protect + batch.commands + ["QUIT"], client_dir, via,
                     host="ftps://127.0.0.1")
    relay.wait()
    run.check(greeted_implicit(seen, via) + login_text(who) +
              b"".join(exchange(c, echo(200)) for c in protect) + batch.console() + bye(), 0)
    batch.check()
    # not one clear byte either way
    assert clear_part(relay.up) == b""
    assert clear_part(relay.down) == b""


def test_password_never_in_clear(ftps, client_dir):
    relay = Relay(ftps.port)
    seen = relay.view(ftps)
    batch = Batch(ftps, client_dir, [1000], protected(ftps))
    run = run_client(seen, ["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P"] + batch.commands +
                     ["QUIT"], client_dir, "file")
    relay.wait()
    run.check(greeted("file") + secured("AUTH TLS", seen) + login_text("user") +
              exchange("PBSZ 0", echo(200)) + exchange("PROT P", echo(200)) +
              batch.console() + bye(), 0)
    batch.check()
    # only AUTH TLS went in clear, and only the greeting and the 234 came back in clear;
    # every byte after them is in TLS records
    assert clear_part(relay.up) == b"AUTH TLS\r\n"
    assert re.fullmatch(rb"220 [^\r\n]*\r\n234 [^\r\n]*\r\n", clear_part(relay.down))
    assert PASSWORD.encode() not in relay.up


def test_clear_login_refused(ftps, client_dir):
    # The same relay sees clear text when there is some: a script without AUTH sends its USER
    # in clear, which the server refuses, and the run ends before PASS.
    relay = Relay(ftps.port)
    seen = relay.view(ftps)
    run = run_client(seen, login("user") + ["QUIT"], client_dir, "file")
    relay.wait()
    refused = CLEAR_USER_REFUSED[ftps.name]
    run.check(greeted("file") + exchange("USER " + USER, echo(refused)) + tail(5), 5)
    assert clear_part(relay.up) == b"USER %s\r\n" % USER.encode()
    assert re.fullmatch(rb"220 [^\r\n]*\r\n%d [^\r\n]*\r\n" % refused, clear_part(relay.down))


def failed(reason):
    """Return the line of a control handshake that failed for `reason`."""
    return b"TLS negotiation failed: %s\r\n" % reason


VERIFY = b"certificate verify failed: "

# the certificate the server presents, the pins the client holds (certificate names whose
# public keys are pinned), and the line that ends the handshake with the exit code
TRUST_ROWS = [
    pytest.param("self", [], failed(VERIFY + b"self-signed certificate"), 25, id="self-signed"),
    pytest.param("expired", [], failed(VERIFY + b"certificate has expired"), 25, id="expired"),
    pytest.param("other", [], failed(VERIFY + b"IP address mismatch"), 25, id="other-name"),
    pytest.param("server", ["other"], failed(VERIFY + b"public key matches no pin in "
                                             b"VELKFTP_TLS_PIN"), 25, id="signed-unpinned"),
    pytest.param("self", ["self"], b"public key pinned", 0, id="self-signed-pinned"),
    pytest.param("other", ["server", "other"], b"public key pinned", 0, id="other-name-pinned"),
]


@pytest.mark.parametrize("cert,pins,outcome,code", TRUST_ROWS)
@pytest.mark.parametrize("mode", ["explicit", "implicit"])
@pytest.mark.parametrize("name", SERVERS)
def test_server_certificate(start_ftps, certs, client_dir, monkeypatch, name, mode, cert, pins,
                            outcome, code):
    server = start_ftps(name, implicit=mode == "implicit", cert=getattr(certs, cert + "_cert"),
                        key=getattr(certs, cert + "_key"))
    if pins:
        monkeypatch.setenv("VELKFTP_TLS_PIN",
                           ";".join(tlscerts.pin(getattr(certs, p + "_cert")) for p in pins))
    if mode == "implicit":
        commands = login("anonymous") + ["QUIT"]
        run = run_client(server, commands, client_dir, host="ftps://127.0.0.1")
        if code == 0:
            run.check(greeted_implicit(server, "args").replace(
                b"certificate verified", outcome) + login_text("anonymous") + bye(), 0)
        else:
            # nothing more: no greeting is read from a connection whose handshake failed
            run.check(greeted_implicit(server, "args").split(b"TLS started")[0] + outcome +
                      tail(code), code)
        return
    run = run_client(server, ["AUTH TLS"] + login("anonymous") + ["QUIT"], client_dir)
    if code == 0:
        run.check(greeted("args") + exchange("AUTH TLS", echo(234)) +
                  tls_started(server, outcome) + login_text("anonymous") + bye(), 0)
    else:
        # nothing is sent on the failed connection: no QUIT
        run.check(greeted("args") + exchange("AUTH TLS", echo(234)) + outcome + tail(code), code)


@pytest.mark.parametrize("name", SERVERS)
def test_client_certificate(start_ftps, certs, client_dir, monkeypatch, name):
    # the server asks for a certificate its client CA signed, on the control connection and
    # (unless resumed) on every data connection
    server = start_ftps(name, client_ca=certs.client_ca)
    monkeypatch.setenv("VELKFTP_TLS_CERT", certs.client_cert)
    monkeypatch.setenv("VELKFTP_TLS_KEY", certs.client_key)
    batch = Batch(server, client_dir, [1000], protected(server))
    run = run_client(server, ["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P"] + batch.commands +
                     ["QUIT"], client_dir, "file")
    run.check(greeted("file") + secured("AUTH TLS", server) + login_text("user") +
              exchange("PBSZ 0", echo(200)) + exchange("PROT P", echo(200)) +
              batch.console() + bye(), 0)
    batch.check()
