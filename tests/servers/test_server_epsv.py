"""EPSV and IPv6 against real servers: sessions over 127.0.0.1 and ::1 whose data connections
EPSV opens, the forms of EPSV, PASV beside it (a 227 over IPv6 names no address the client can
use), a second data connection refused, and the same under TLS with the certificate checked
against the IPv6 address or the name.

Every LIST the client fetches is compared byte for byte with the one Python's ftplib fetches
from the same server over the same family right after the run.
"""

import ftplib
import hashlib
import os
import re
import socket
import ssl

import pytest

from conftest import (ANON_PASSWORD, HANG_BOUND, PASSWORD, USER, bye, download, echo, exchange,
                      extended, greeted, greeted_implicit, login, login_text, pasv_ok,
                      pasv_over_ipv6, protected, run_client, secured, tail, tls_started, upload)
import tlscerts

SERVERS = ["pyftpdlib", "vsftpd"]
SIZES = [0, 1, 1000, 10 * 1024 * 1024]
TLS_SIZES = [0, 1, 16385, 1000000]  # empty, one byte, just over one TLS record, many records

MAPPED = "::ffff:127.0.0.1"  # an IPv6 socket's way to 127.0.0.1

# the address argument, the address the server listens on, the one the client connects to
# (the control connection's peer)
ADDRESSES = [
    pytest.param("127.0.0.1", "127.0.0.1", "127.0.0.1", id="ipv4"),
    pytest.param("::1", "::1", "::1", id="ipv6"),
    pytest.param("[::1]", "::1", "::1", id="ipv6-brackets"),
    pytest.param("0:0:0:0:0:0:0:1", "::1", "::1", id="ipv6-long-form"),
    pytest.param(MAPPED, "127.0.0.1", MAPPED, id="ipv4-mapped"),
]
HOSTS = ["127.0.0.1", "::1"]

# The address each server on ::1 names in a 227, as the client shows it; None where the reply
# has no four-number address at all. On 127.0.0.1 both name 127.0.0.1.
PASV_OVER_IPV6 = {
    "vsftpd": "0.0.0.0",
    "pyftpdlib": None,  # "(::1,p1,p2)"
}
PASV_UNPARSED = (b"Only 2 commas before end of input string.\r\n"
                 b"Error parsing address in PASV command!\r\n")


def sha(data):
    """Return the SHA-256 hex digest of data."""
    return hashlib.sha256(data).hexdigest()


def via_for(who):
    """Return how a login as `who` reaches the client: the user's password never goes into
    the command line, which any local user may read."""
    return "file" if who == "user" else "args"


def opening(server, command, peer):
    """Return the console of `command` ("PASV" or "EPSV...") opening a data connection to
    `server` over a control connection to `peer`; None where the server's reply cannot."""
    if not command.upper().startswith("PASV"):
        return extended(peer, command)
    if peer == "127.0.0.1":
        return exchange(command, pasv_ok(b"227 "))
    # an IPv6 control connection: whatever the 227 names is ignored
    shown = "127.0.0.1" if server.host == "127.0.0.1" else PASV_OVER_IPV6[server.name]
    return None if shown is None else pasv_over_ipv6(shown, peer)


def reachable(address, server):
    """Skip the test unless a socket of the family of `address` reaches `server` there (an
    IPv6 socket reaches an IPv4 server through a mapped address unless the system makes IPv6
    sockets IPv6-only)."""
    try:
        socket.create_connection((address.strip("[]"), server.port), timeout=HANG_BOUND).close()
    except OSError as e:
        pytest.skip("no connection to %s from [%s]: %s" % (server.host, address, e))


class Reusing(ftplib.FTP_TLS):
    """ftplib's FTPS client whose data connections resume the control connection's TLS session,
    as vsftpd's require_ssl_reuse demands."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def reference_list(server, who, ca=None):
    """Return the bytes of a LIST of the work directory as ftplib receives them from `server`
    over the server's own address family (EPSV over IPv6, PASV over IPv4); with `ca`, under
    AUTH TLS and PROT P, trusting that CA alone."""
    user, password = (USER, PASSWORD) if who == "user" else ("anonymous", ANON_PASSWORD)
    if ca is None:
        ftp = ftplib.FTP(timeout=HANG_BOUND)
    else:
        ftp = Reusing(context=ssl.create_default_context(cafile=ca), timeout=HANG_BOUND)
    chunks = []
    with ftp:
        ftp.connect(server.host, server.port)
        if ca is not None:
            ftp.auth()
        ftp.login(user, password)
        if ca is not None:
            ftp.prot_p()
        ftp.cwd("pub")
        ftp.retrbinary("LIST", chunks.append)  # TYPE I, as the client's runs have it
    return b"".join(chunks)


class Batch:
    """TYPE I, an upload and a download of each size, then a LIST and an NLST, every data
    connection opened by `command` (console `opens`); `protection` is the line a protected data
    connection prints as its transfer starts (b"" when clear)."""

    def __init__(self, server, client_dir, sizes, command, opens, protection=b""):
        self.server = server
        self.client_dir = client_dir
        self.opens = opens
        self.protection = protection
        self.commands, self.text, self.pairs = ["TYPE I"], exchange("TYPE I", echo(200)), []
        for n in sizes:
            up, down = "u%d" % n, "d%d" % n
            local, remote = os.urandom(n), os.urandom(n)
            (client_dir / up).write_bytes(local)
            server.put(down, remote)
            self.commands += [command, "+" + up, "STOR " + up, command, "-" + down, "RETR " + down]
            self.text += (upload(up, "STOR " + up, n, protection, opens) +
                          download(down, "RETR " + down, n, protection, opens))
            self.pairs += [(server.work / up, local), (client_dir / down, remote)]
        self.commands += [command, "-list.txt", "LIST", command, "-nlst.txt", "NLST"]

    def size(self, name):
        """Return the size of the client's copy `name`; a run that never made it fails on the
        console, which shows where it went astray."""
        path = self.client_dir / name
        return len(path.read_bytes()) if path.exists() else 0

    def console(self):
        """Return the batch's console, once run: the sizes of the listings are known only then."""
        return (self.text +
                download("list.txt", "LIST", self.size("list.txt"), self.protection, self.opens) +
                download("nlst.txt", "NLST", self.size("nlst.txt"), self.protection, self.opens))

    def check(self, who, ca=None, reference=True):
        """Compare every copy with its original, the LIST with ftplib's (unless not
        `reference`), and the NLST's names with the files there are."""
        for path, original in self.pairs:
            assert sha(path.read_bytes()) == sha(original), "copy %s" % path.name
        listing = (self.client_dir / "list.txt").read_bytes()
        if reference:
            assert listing == reference_list(self.server, who, ca)
        names = (self.client_dir / "nlst.txt").read_bytes()
        assert names.endswith(b"\r\n")
        assert sorted(names.split(b"\r\n")[:-1]) == sorted(
            p.name.encode() for p in self.server.work.iterdir())
        assert len(listing.split(b"\r\n")) == len(names.split(b"\r\n"))


def data_ports(out):
    """Return (ports the replies named, ports connected to) of every data connection a 227 or
    a 229 opened in the console `out`."""
    named = [int(e) if e else int(h) * 256 + int(l) for h, l, e in re.findall(
        rb"porth=(\d+) portl=(\d+)\r\n|EPSV port=(\d+)\r\n", out)]
    used = re.findall(rb"Connecting data socket to address=\[[^]]*\] port=\[(\d+)\]", out)
    return named, [int(p) for p in used]


# --- plain sessions -----------------------------------------------------------------------------


@pytest.mark.parametrize("who", ["anonymous", "user"])
@pytest.mark.parametrize("address,host,peer", ADDRESSES)
@pytest.mark.parametrize("name", SERVERS)
def test_epsv_session(start_server, client_dir, name, address, host, peer, who):
    server = start_server(name, host)
    reachable(address, server)
    via = via_for(who)
    batch = Batch(server, client_dir, SIZES, "EPSV", extended(peer))
    run = run_client(server, login(who) + batch.commands + ["QUIT"], client_dir, via, address)
    run.check(greeted(via, address, peer) + login_text(who) + batch.console() + bye(), 0)
    batch.check(who)
    named, used = data_ports(run.out)
    assert named == used and len(used) == 2 * len(SIZES) + 2


# EPSV as sent, with the protocol the control connection has (1: IPv4, 2: IPv6) or another
# one; a server may refuse another protocol with 522, which ends the run
FORMS = [
    pytest.param("127.0.0.1", "epsv", id="ipv4-lower-case"),
    pytest.param("::1", "epsv", id="ipv6-lower-case"),
    pytest.param("127.0.0.1", "EPSV 1", id="ipv4-protocol-1"),
    pytest.param("::1", "EPSV 2", id="ipv6-protocol-2"),
    pytest.param("127.0.0.1", "EPSV 2", id="ipv4-protocol-2"),
    pytest.param("::1", "EPSV 1", id="ipv6-protocol-1"),
]
# the servers that open a data connection for the other family's protocol all the same
OTHER_PROTOCOL_TAKEN = {("vsftpd", "::1")}


@pytest.mark.parametrize("host,command", FORMS)
@pytest.mark.parametrize("name", SERVERS)
def test_epsv_forms(start_server, client_dir, name, host, command):
    server = start_server(name, host)
    run = run_client(server, login("anonymous") + [command, "-list.txt", "LIST", "QUIT"],
                     client_dir, host=host)
    start = greeted("args", host) + login_text("anonymous")
    own = {"127.0.0.1": "1", "::1": "2"}[host]
    if command[5:] in ("", own) or (name, host) in OTHER_PROTOCOL_TAKEN:
        size = len((client_dir / "list.txt").read_bytes())
        run.check(start + download("list.txt", "LIST", size, opening=extended(host, command)) +
                  bye(), 0)
        assert (client_dir / "list.txt").read_bytes() == reference_list(server, "anonymous")
    else:
        # no data connection, and no PASV of the client's own in its place
        run.check(start + exchange(command, echo(522)) + tail(5), 5)
        assert not (client_dir / "list.txt").exists()


# what each server answers EPSV ALL with, and then a PASV
EPSV_ALL = {"pyftpdlib": (220, 501), "vsftpd": (200, 550)}


@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("name", SERVERS)
def test_epsv_all(start_server, client_dir, name, host):
    # after EPSV ALL the server takes EPSV alone; the client has no PASV to fall back to
    server = start_server(name, host)
    taken, refused = EPSV_ALL[name]
    run = run_client(server, login("anonymous") + ["EPSV ALL", "EPSV", "-list.txt", "LIST",
                                                   "PASV", "QUIT"], client_dir, host=host)
    size = len((client_dir / "list.txt").read_bytes())
    run.check(greeted("args", host) + login_text("anonymous") +
              exchange("EPSV ALL", echo(taken)) +
              download("list.txt", "LIST", size, opening=extended(host)) +
              exchange("PASV", echo(refused)) + tail(5), 5)


# the address argument, the server's address, the control connection's peer
PASV_ADDRESSES = [
    pytest.param("127.0.0.1", "127.0.0.1", "127.0.0.1", id="ipv4"),
    pytest.param("::1", "::1", "::1", id="ipv6"),
    pytest.param(MAPPED, "127.0.0.1", MAPPED, id="ipv4-mapped"),
]


@pytest.mark.parametrize("address,host,peer", PASV_ADDRESSES)
@pytest.mark.parametrize("name", SERVERS)
def test_pasv_and_epsv(start_server, client_dir, name, address, host, peer):
    # PASV and EPSV take turns in one session. Over IPv6 a 227's address is never used, not
    # even 127.0.0.1 over a mapped address: the data connection goes to the control
    # connection's peer at the reply's port, where the reply can be read at all.
    server = start_server(name, host)
    reachable(address, server)
    up, down = os.urandom(100000), os.urandom(100000)
    (client_dir / "up.bin").write_bytes(up)
    server.put("down.bin", down)
    commands = login("user") + ["TYPE I", "EPSV", "+up.bin", "STOR up.bin",
                                "PASV", "-down.bin", "RETR down.bin",
                                "EPSV", "+up.bin", "STOR again.bin", "PASV", "-list.txt", "LIST",
                                "QUIT"]
    run = run_client(server, commands, client_dir, "file", address)
    pasv = opening(server, "PASV", peer)
    start = (greeted("file", address, peer) + login_text("user") + exchange("TYPE I", echo(200)) +
             upload("up.bin", "STOR up.bin", len(up), opening=extended(peer)))
    if pasv is None:
        run.check(start + exchange("PASV", echo(227)) + PASV_UNPARSED + tail(9), 9)
        # what the client could not parse: an IPv6 address where four numbers belong
        assert re.search(rb"\(::1,\d+,\d+\)", run.reply_lines("PASV")[0])
        assert not (client_dir / "down.bin").exists()
        return
    size = len((client_dir / "list.txt").read_bytes())
    run.check(start + download("down.bin", "RETR down.bin", len(down), opening=pasv) +
              upload("up.bin", "STOR again.bin", len(up), opening=extended(peer)) +
              download("list.txt", "LIST", size, opening=pasv) + bye(), 0)
    assert sha((server.work / "up.bin").read_bytes()) == sha(up)
    assert sha((server.work / "again.bin").read_bytes()) == sha(up)
    assert sha((client_dir / "down.bin").read_bytes()) == sha(down)
    assert (client_dir / "list.txt").read_bytes() == reference_list(server, "user")
    # the reply's port is the one connected to, over either family
    named, used = data_ports(run.out)
    assert named == used and len(used) == 4


# the command that opened a data connection, then the one that would open a second
SECOND = [("EPSV", "EPSV"), ("PASV", "EPSV"), ("EPSV", "PASV"), ("PASV", "PASV")]


@pytest.mark.parametrize("first,second", SECOND)
@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("name", SERVERS)
def test_second_data_connection(start_server, client_dir, name, host, first, second):
    # the reply is read, then refused before it is parsed: no second connection is tried
    server = start_server(name, host)
    opened = opening(server, first, host)
    if opened is None:
        pytest.skip("%s's 227 over IPv6 cannot open a data connection (test_pasv_and_epsv)" %
                    name)
    run = run_client(server, login("anonymous") + [first, second, "QUIT"], client_dir, host=host)
    run.check(greeted("args", host) + login_text("anonymous") + opened +
              exchange(second, echo(229 if second == "EPSV" else 227)) +
              b"Bad state, data socket already open!\r\n" + tail(8, data_open=True), 8)


# the address the server listens on, the address argument of the other family
@pytest.mark.parametrize("host,address", [("127.0.0.1", "::1"), ("::1", "127.0.0.1")])
@pytest.mark.parametrize("name", SERVERS)
def test_other_family_refused(start_server, client_dir, name, host, address):
    # a server listening on one family is not found on the other's loopback
    server = start_server(name, host)
    run = run_client(server, login("anonymous") + ["QUIT"], client_dir, host=address)
    run.check(greeted("args", address).split(b"Connected!")[0] +
              b"Connection Error: Connection refused\r\nError connecting to control socket.\r\n",
              2)


# --- under TLS ----------------------------------------------------------------------------------


def localhost_only_ipv4():
    """Skip the test unless "localhost" resolves (from the hosts file) to 127.0.0.1 alone,
    which its expected console says."""
    found = {a[4][0] for a in socket.getaddrinfo("localhost", None, type=socket.SOCK_STREAM)}
    if found != {"127.0.0.1"}:
        pytest.skip("localhost resolves to %s here, not to 127.0.0.1 alone" % sorted(found))


# the address argument, the server's address, the address connected to, and the one the
# certificate is checked against (the name: a DNS name of the certificate, sent as SNI)
TLS_ADDRESSES = [
    pytest.param("127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", id="ipv4"),
    pytest.param("::1", "::1", "::1", "::1", id="ipv6"),
    pytest.param("[::1]", "::1", "::1", "::1", id="ipv6-brackets"),
    pytest.param("localhost", "127.0.0.1", "127.0.0.1", "localhost", id="name"),
]


@pytest.mark.parametrize("address,host,peer,checked", TLS_ADDRESSES)
@pytest.mark.parametrize("top", ["1.3", "1.2"])
@pytest.mark.parametrize("name", SERVERS)
def test_protected_epsv(start_ftps, certs, client_dir, name, top, address, host, peer, checked):
    if address == "localhost":
        localhost_only_ipv4()
    server = start_ftps(name, top, host=host)
    batch = Batch(server, client_dir, TLS_SIZES, "EPSV", extended(peer), protected(server))
    protect = ["PBSZ 0", "PROT P"]
    run = run_client(server, ["AUTH TLS"] + login("user") + protect + batch.commands + ["QUIT"],
                     client_dir, "file", address)
    run.check(greeted("file", address, peer) + secured("AUTH TLS", server, checked) +
              login_text("user") + b"".join(exchange(c, echo(200)) for c in protect) +
              batch.console() + bye(), 0)
    batch.check("user", certs.ca)


@pytest.mark.parametrize("name", SERVERS)
def test_protected_pasv_over_ipv6(start_ftps, certs, client_dir, name):
    server = start_ftps(name, host="::1")
    pasv = opening(server, "PASV", "::1")
    start = (greeted("file", "::1") + secured("AUTH TLS", server, "::1") + login_text("user") +
             exchange("PBSZ 0", echo(200)) + exchange("PROT P", echo(200)))
    if pasv is None:
        run = run_client(server, ["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P", "PASV",
                                                                 "QUIT"], client_dir, "file", "::1")
        run.check(start + exchange("PASV", echo(227)) + PASV_UNPARSED + tail(9), 9)
        return
    batch = Batch(server, client_dir, TLS_SIZES, "PASV", pasv, protected(server))
    run = run_client(server, ["AUTH TLS"] + login("user") + ["PBSZ 0", "PROT P"] +
                     batch.commands + ["QUIT"], client_dir, "file", "::1")
    run.check(start + batch.console() + bye(), 0)
    batch.check("user", certs.ca)


VERIFY = b"certificate verify failed: "

# the address argument, the server's address, the control connection's peer, the certificate
# the server presents, the certificates whose keys the client pins, and the line that ends the
# handshake with the exit code
TRUST_ROWS = [
    pytest.param("::1", "::1", "::1", "other", [], VERIFY + b"IP address mismatch", 25,
                 id="ipv6-other-name"),
    pytest.param("[::1]", "::1", "::1", "other", [], VERIFY + b"IP address mismatch", 25,
                 id="ipv6-brackets-other-name"),
    pytest.param("::1", "::1", "::1", "self", [], VERIFY + b"self-signed certificate", 25,
                 id="ipv6-self-signed"),
    pytest.param("::1", "::1", "::1", "other", ["other"], b"public key pinned", 0,
                 id="ipv6-other-name-pinned"),
    pytest.param("localhost", "127.0.0.1", "127.0.0.1", "other", [],
                 VERIFY + b"hostname mismatch", 25, id="name-other-name"),
    # the address as given is checked, not the IPv4 address it maps to (which the certificate
    # names)
    pytest.param(MAPPED, "127.0.0.1", MAPPED, "server", [], VERIFY + b"IP address mismatch", 25,
                 id="ipv4-mapped"),
]


@pytest.mark.parametrize("address,host,peer,cert,pins,outcome,code", TRUST_ROWS)
@pytest.mark.parametrize("name", SERVERS)
def test_certificate_checked(start_ftps, certs, client_dir, monkeypatch, name, address, host,
                             peer, cert, pins, outcome, code):
    if address == "localhost":
        localhost_only_ipv4()
    server = start_ftps(name, host=host, cert=getattr(certs, cert + "_cert"),
                        key=getattr(certs, cert + "_key"))
    reachable(address, server)
    if pins:
        monkeypatch.setenv("VELKFTP_TLS_PIN",
                           ";".join(tlscerts.pin(getattr(certs, p + "_cert")) for p in pins))
    protect = ["PBSZ 0", "PROT P"]
    batch = Batch(server, client_dir, [], "EPSV", extended(peer), protected(server))
    run = run_client(server, ["AUTH TLS"] + login("anonymous") + protect + batch.commands +
                     ["QUIT"], client_dir, host=address)
    start = greeted("args", address, peer) + exchange("AUTH TLS", echo(234))
    if code:
        # nothing is sent on the failed connection: no QUIT
        run.check(start + b"TLS negotiation failed: " + outcome + b"\r\n" + tail(code), code)
        return
    run.check(start + tls_started(server, outcome, address.strip("[]")) +
              login_text("anonymous") + b"".join(exchange(c, echo(200)) for c in protect) +
              batch.console() + bye(), 0)


# the address argument after ftps://, the address connected to and checked against, and the
# certificate the server presents, with the outcome
IMPLICIT_ROWS = [
    pytest.param("[::1]", "server", b"", 0, id="brackets"),
    pytest.param("::1", "server", b"", 0, id="no-brackets"),
    pytest.param("[::1]", "other", VERIFY + b"IP address mismatch", 25, id="other-name"),
]


@pytest.mark.parametrize("address,cert,outcome,code", IMPLICIT_ROWS)
@pytest.mark.parametrize("name", SERVERS)
def test_implicit_over_ipv6(start_ftps, certs, client_dir, name, address, cert, outcome, code):
    server = start_ftps(name, implicit=True, host="::1", cert=getattr(certs, cert + "_cert"),
                        key=getattr(certs, cert + "_key"))
    protect = ["PBSZ 0", "PROT P"]
    head = greeted_implicit(server, "args", address, "::1", "::1")
    if code:
        run = run_client(server, login("anonymous") + ["QUIT"], client_dir,
                         host="ftps://" + address)
        # nothing more: no greeting is read from a connection whose handshake failed
        run.check(head.split(b"TLS started")[0] + b"TLS negotiation failed: " + outcome +
                  b"\r\n" + tail(code), code)
        return
    batch = Batch(server, client_dir, [1000], "EPSV", extended("::1"), protected(server))
    run = run_client(server, login("anonymous") + protect + batch.commands + ["QUIT"],
                     client_dir, host="ftps://" + address)
    run.check(head + login_text("anonymous") + b"".join(exchange(c, echo(200)) for c in protect) +
              batch.console() + bye(), 0)
    # ftplib has no implicit FTPS to fetch a LIST to compare with
    batch.check("anonymous", reference=False)
