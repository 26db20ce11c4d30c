"""EPSV and IPv6 end to end: 229 replies of every shape, transfers over ::1, a 227 over IPv6,
IPv6 literals on the command line, a name of both families tried address by address, and FTPS
over ::1."""

import os
import socket
import ssl

import pytest

from common import (EPSV_MISMATCH, HANG_BOUND, HI, PrivateHosts, data, greeted, loopback_only,
                    marks, run_binary, tries)
from conftest import Run
from fakeftp import (BANNER, DOWNLOAD_DONE, HOST, HOST6, READY, UPLOAD_DONE, FakeFTP, accept,
                     client_gone, connecting, dclose, drecv, dsend, dstarttls, epsv, head, line,
                     listen_on, pasv, pasv_ok, reply, send, sending, shown, starttls, tail)
from tlscerts import session_certs

EPSV = sending(b"EPSV")
EPSV_REPLY = b"229 Entering Extended Passive Mode (|||{port}|)"


def epsv_opened(written=b"{port}", port=b"{port}", peer=b"127.0.0.1"):
    """Return what follows the echo of a 229 reply that opened the data connection to `peer`.

    `written` is the port's digits as the reply has them.
    """
    return (b"EPSV port=" + written + b"\r\n"
            b"Connecting data socket to address=[" + peer + b"] port=[" + port + b"]...\r\n" +
            connecting(port, peer))


def epsv_ok(peer=b"127.0.0.1"):
    """Return a pass over the default 229 reply that opened the data connection to `peer`."""
    return reply(EPSV_REPLY) + epsv_opened(peer=peer)


def greeted6(arg=b"::1", timeout=b"5"):
    """Return the console of a run at the IPv6 argument `arg` up to the greeting judged ready."""
    return head(timeout, host=arg, addr=b"::1") + reply(b"220 hi") + READY


def serve(velk, script, args, arg="127.0.0.1", host=HOST, timeout="5"):
    """Play `script` on a fresh server listening on `host` and run the client at address
    argument `arg` with `args`."""
    server = FakeFTP(script, host=host).start()
    try:
        out, code = run_binary([arg, server.cport, timeout] + list(args), velk.cwd)
    finally:
        server.join()
    return Run(out, code, server)


def download(payload):
    """Return the steps after a passive reply: RETR answered with `payload`, then 226."""
    return [line(), send(b"150 go\r\n"), accept(), dsend(payload), dclose(),
            send(b"226 done\r\n")]


def downloaded(n, name=b"f"):
    """Return the console of download() for n bytes into local file `name`."""
    return (b"Next transfer will recieve filename:" + name + b".\r\n" + sending(b"RETR " + name) +
            reply(b"150 go") + b"Writing to " + name + b"..." + marks(n) + DOWNLOAD_DONE +
            reply(b"226 done"))


@pytest.fixture(scope="session")
def ipv6():
    """Skip unless the machine has a working IPv6 loopback (::1)."""
    try:
        with listen_on(HOST6) as s, socket.create_connection(s.getsockname()[:2], timeout=5):
            pass
    except OSError as e:
        pytest.skip("no IPv6 loopback on this machine: %s" % e)


# --- 229 replies --------------------------------------------------------------------------------

# 229 line (placeholders from FakeFTP.values()), listener port option (None: no listener),
# lines after the echo, exit code; rows with code 0 open the data connection to 127.0.0.1
EPSV_SHAPES = [
    pytest.param(EPSV_REPLY, 0, epsv_opened(), 0, id="|"),
    pytest.param(b"229 Entering Extended Passive Mode (!!!{port}!)", 0, epsv_opened(), 0, id="!"),
    pytest.param(b"229 Entering Extended Passive Mode (###{port}#)", 0, epsv_opened(), 0, id="#"),
    pytest.param(b"229 ok (~~~{port}~)", 0, epsv_opened(), 0, id="~, the highest delimiter"),
    pytest.param(b"229 ok (((({port}()", 0, epsv_opened(), 0, id="( as delimiter"),
    pytest.param(b"229 ok ())){port}))", 0, epsv_opened(), 0, id=") as delimiter"),
    pytest.param(b"229 ok (|||000{port}|)", 0, epsv_opened(b"000{port}"), 0, id="leading zeros"),
    pytest.param(b"229 ok (|||0000000000{port}|)", 0, epsv_opened(b"0000000000{port}"), 0,
                 id="ten leading zeros"),
    pytest.param(b"229 ok (|||1|)", 1, epsv_opened(b"1", b"1"), 0, id="port 1"),
    pytest.param(b"229 ok (|||65535|)", 65535, epsv_opened(b"65535", b"65535"), 0,
                 id="port 65535"),
    pytest.param(b"229 ok (|||{port}|) then (|||1|) and more", 0, epsv_opened(), 0,
                 id="text after )"),
    pytest.param(b"229 |||1| ok (|||{port}|)", 0, epsv_opened(), 0, id="delimiters before ("),
    pytest.param(b"229 " + b"A" * 64 + b"(|||{port5}|)", 0, epsv_opened(b"{port5}"), 0,
                 id="79 characters fit"),
    # failures: nothing is connected
    pytest.param(b"229 " + b"A" * 65 + b"(|||12345|)", None,
                 b"')' not found!\r\nError parsing EPSV response!\r\n", 9, id="cut at 79 before )"),
    pytest.param(b"229 Entering Extended Passive Mode |||21|", None,
                 b"'(' not found!\r\nError parsing EPSV response!\r\n", 9, id="no ("),
    pytest.param(b"229 x (|!|21|)", None,
                 EPSV_MISMATCH, 9,
                 id="second delimiter differs"),
    pytest.param(b"229 x (||!21|)", None,
                 EPSV_MISMATCH, 9,
                 id="third delimiter differs"),
    pytest.param(b"229 x (|||21!)", None,
                 EPSV_MISMATCH, 9,
                 id="fourth delimiter differs"),
    pytest.param(b"229 x (|||21)", None,
                 EPSV_MISMATCH, 9,
                 id="no fourth delimiter"),
    pytest.param(b"229 x (|||21", None,
                 EPSV_MISMATCH, 9,
                 id="line ends after the port"),
    pytest.param(b"229 x (|||21 |)", None,
                 EPSV_MISMATCH, 9,
                 id="space after the port"),
    pytest.param(b"229 x (   21 )", None,
                 EPSV_MISMATCH, 9,
                 id="space as delimiter"),
    pytest.param(b"229 x (\t\t\t21\t)", None,
                 EPSV_MISMATCH, 9,
                 id="tab as delimiter"),
    pytest.param(b"229 x (\x7f\x7f\x7f21\x7f)", None,
                 EPSV_MISMATCH, 9,
                 id="DEL as delimiter"),
    pytest.param(b"229 x (\xe9\xe9\xe921\xe9)", None,
                 EPSV_MISMATCH, 9,
                 id="high byte as delimiter"),
    pytest.param(b"229 x (", None,
                 EPSV_MISMATCH, 9,
                 id="line ends after ("),
    pytest.param(b"229 x (||", None,
                 EPSV_MISMATCH, 9,
                 id="two delimiters"),
    pytest.param(b"229 Entering Extended (Passive) Mode (|||21|)", None,
                 EPSV_MISMATCH, 9,
                 id="an earlier ( is the one read"),
    # the digits run on through a digit delimiter, so no fourth delimiter follows them
    pytest.param(b"229 x (7772127)", None,
                 EPSV_MISMATCH, 9,
                 id="digit as delimiter"),
    pytest.param(b"229 x (|||21|", None,
                 b"')' not found!\r\nError parsing EPSV response!\r\n", 9, id="missing )"),
    pytest.param(b"229 x (|||21|]", None,
                 b"')' not found!\r\nError parsing EPSV response!\r\n", 9, id="] for )"),
    pytest.param(b"229 x (|||21| )", None,
                 b"')' not found!\r\nError parsing EPSV response!\r\n", 9, id="space before )"),
    pytest.param(b"229 x (||| 21|)", None,
                 b"Error parsing port in EPSV response!\r\n", 10, id="space before the port"),
    pytest.param(b"229 x (||||)", None, b"Error parsing port in EPSV response!\r\n", 10,
                 id="empty port"),
    pytest.param(b"229 x (|||)", None, b"Error parsing port in EPSV response!\r\n", 10,
                 id="three delimiters and )"),
    pytest.param(b"229 x (|||x|)", None, b"Error parsing port in EPSV response!\r\n", 10,
                 id="letter for the port"),
    pytest.param(b"229 x (|||-21|)", None, b"Error parsing port in EPSV response!\r\n", 10,
                 id="negative port"),
    pytest.param(b"229 x (|||0|)", None,
                 b"EPSV port=0\r\nError parsing port in EPSV response!\r\n", 10, id="port 0"),
    pytest.param(b"229 x (|||00000|)", None,
                 b"EPSV port=00000\r\nError parsing port in EPSV response!\r\n", 10,
                 id="port 00000"),
    pytest.param(b"229 x (|||65536|)", None,
                 b"EPSV port=65536\r\nError parsing port in EPSV response!\r\n", 10,
                 id="port 65536"),
    pytest.param(b"229 x (|||99999|)", None,
                 b"EPSV port=99999\r\nError parsing port in EPSV response!\r\n", 10,
                 id="port 99999"),
    pytest.param(b"229 x (|||0065536|)", None,
                 b"EPSV port=0065536\r\nError parsing port in EPSV response!\r\n", 10,
                 id="port 65536 with leading zeros"),
    pytest.param(b"229 x (|||4294967317|)", None,
                 b"EPSV port=4294967317\r\nError parsing port in EPSV response!\r\n", 10,
                 id="port 2**32 + 21 does not wrap"),
    pytest.param(b"229 x (|||" + b"9" * 40 + b"|)", None,
                 b"EPSV port=" + b"9" * 40 + b"\r\nError parsing port in EPSV response!\r\n", 10,
                 id="40 digits"),
]


def can_bind(port):
    """Return True when this process may listen on 127.0.0.1 at `port`."""
    try:
        listen_on(HOST, port).close()
    except OSError:
        return False
    return True


@pytest.mark.parametrize("reply_line, port, after, code", EPSV_SHAPES)
def test_epsv_shapes(velk, reply_line, port, after, code):
    if port == 1 and not can_bind(1):
        pytest.skip("listening on port 1 needs privilege")
    if port is None:
        script = [HI, line(), send(reply_line + b"\r\n")]
    else:
        script = [HI, line(), epsv(reply_line + b"\r\n", port=port)]
    if code == 0:
        # the connection is really made: a download over it proves it
        script += download(b"xyz")
        rest, sent = downloaded(3), b"EPSV\r\nRETR f\r\n"
    else:
        rest, sent = b"", b"EPSV\r\n"
    r = serve(velk, script, ["EPSV", "-f", "RETR f"])
    r.check(greeted() + EPSV + reply(shown(reply_line)) + after + rest + tail(code), code, sent)
    if code == 0:
        assert velk.read("f") == b"xyz"


def test_epsv_connection_refused_gives_11(velk):
    r = serve(velk, [HI, line(), epsv(port="closed")], ["EPSV", "-f", "RETR f"])
    r.check(greeted() + EPSV + reply(EPSV_REPLY) +
            b"EPSV port={port}\r\n"
            b"Connecting data socket to address=[127.0.0.1] port=[{port}]...\r\n" +
            tries([b"127.0.0.1"], b"{port}", listening=()) +
            b"Error connecting data socket!\r\n" + tail(11), 11, b"EPSV\r\n")


# the command and reply that open the data connection, their console; then the 229 that
# comes while it is open
OPEN_THEN_229 = [
    pytest.param(b"EPSV", epsv(), EPSV + epsv_ok(), EPSV_REPLY, id="EPSV then EPSV"),
    pytest.param(b"PASV", pasv(), sending(b"PASV") + pasv_ok(), EPSV_REPLY, id="PASV then EPSV"),
    pytest.param(b"EPSV", epsv(), EPSV + epsv_ok(), b"229 x (|!|0|", id="bad 229 while open"),
]


@pytest.mark.parametrize("first, opening, console, second", OPEN_THEN_229)
def test_229_while_data_connection_open_gives_8(velk, first, opening, console, second):
    script = [HI, line(), opening, line(), epsv(second + b"\r\n")]
    r = serve(velk, script, [first.decode(), "EPSV", "NOOP"])
    r.check(greeted() + console + EPSV + reply(second) +
            b"Bad state, data socket already open!\r\n" + tail(8, data_open=True), 8,
            first + b"\r\nEPSV\r\n")


def test_epsv_for_each_transfer(velk):
    velk.write("up", data(1500, 3))
    script = ([HI, line(), epsv(), line(), send(b"150 go\r\n"), accept(), drecv(),
               send(b"226 stored\r\n"), line(), epsv()] + download(data(2100, 4)))
    r = serve(velk, script, ["EPSV", "+up", "STOR up", "EPSV", "-f", "RETR f"])
    r.check(greeted() + EPSV + epsv_ok() + b"Next transfer will send filename:up.\r\n" +
            sending(b"STOR up") + reply(b"150 go") + b"Reading from up...#1000#500" +
            UPLOAD_DONE + reply(b"226 stored") + EPSV + epsv_ok() + downloaded(2100) + tail(0), 0,
            b"EPSV\r\nSTOR up\r\nEPSV\r\nRETR f\r\n")
    assert r.uploads == [data(1500, 3)]
    assert velk.read("f") == data(2100, 4)


# --- over ::1 -----------------------------------------------------------------------------------

SIZES = [0, 1001, 3 * 1024 * 1024 + 17]


@pytest.mark.parametrize("arg", [b"::1", b"[::1]"])
@pytest.mark.parametrize("n", SIZES)
def test_download_over_ipv6(velk, ipv6, arg, n):
    payload = data(n, n + 11)
    r = serve(velk, [HI, line(), epsv()] + download(payload), ["EPSV", "-f", "RETR f"],
              arg=arg, host=HOST6)
    r.check(greeted6(arg) + EPSV + epsv_ok(b"::1") + downloaded(n) + tail(0), 0,
            b"EPSV\r\nRETR f\r\n")
    assert velk.read("f") == payload


@pytest.mark.parametrize("arg", [b"::1", b"[::1]"])
@pytest.mark.parametrize("n", SIZES)
def test_upload_over_ipv6(velk, ipv6, arg, n):
    payload = data(n, n + 13)
    velk.write("f", payload)
    script = [HI, line(), epsv(), line(), send(b"150 go\r\n"), accept(), drecv(),
              send(b"226 done\r\n")]
    r = serve(velk, script, ["EPSV", "+f", "STOR f"], arg=arg, host=HOST6)
    r.check(greeted6(arg) + EPSV + epsv_ok(b"::1") + b"Next transfer will send filename:f.\r\n" +
            sending(b"STOR f") + reply(b"150 go") + b"Reading from f..." + marks(n) +
            UPLOAD_DONE + reply(b"226 done") + tail(0), 0, b"EPSV\r\nSTOR f\r\n")
    assert r.uploads == [payload]
    assert r.server.data_ends == ["eof"]


def ignored6(named, porth=b"{p1}", portl=b"{p2}"):
    """Return what follows the echo of a 227 over IPv6 that named `named` (as shown)."""
    return (b"porth=" + porth + b" portl=" + portl + b"\r\n"
            b"PASV address [" + named + b"] ignored, using [::1] of the control connection.\r\n"
            b"Connecting data socket to address=[::1] port=[{port}]...\r\n" +
            connecting(b"{port}", b"::1"))


# 227 line over an IPv6 control connection, lines after its echo: every address is ignored,
# the data connection goes to ::1 at the reply's port
PASV_OVER_IPV6 = [
    pytest.param(b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).", ignored6(b"127.0.0.1"),
                 id="127.0.0.1 is not the peer"),
    pytest.param(b"227 Entering Passive Mode (10,0,0,5,{p1},{p2}).", ignored6(b"10.0.0.5"),
                 id="other host"),
    pytest.param(b"227 ok (0,0,0,0,{p1},{p2})", ignored6(b"0.0.0.0"), id="0.0.0.0"),
    pytest.param(b"227 ok (10,\x1b,0,5,{p1},{p2})", ignored6(b"10.[unprintable 27].0.5"),
                 id="unprintable byte in the address"),
]


@pytest.mark.parametrize("reply_line, after", PASV_OVER_IPV6)
def test_pasv_over_ipv6_uses_the_control_peer(velk, ipv6, reply_line, after):
    script = [HI, line(), pasv(reply_line + b"\r\n")] + download(b"xyz")
    # Should the client try the address named, the attempt cannot leave the machine.
    r = loopback_only(lambda: serve(velk, script, ["PASV", "-f", "RETR f"], arg="::1",
                                    host=HOST6))
    r.check(greeted6() + sending(b"PASV") + reply(shown(reply_line)) + after + downloaded(3) +
            tail(0), 0, b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == b"xyz"


def test_epsv_over_ipv6_refused_gives_11(velk, ipv6):
    r = serve(velk, [HI, line(), epsv(port="closed")], ["EPSV"], arg="::1", host=HOST6)
    r.check(greeted6() + EPSV + reply(EPSV_REPLY) +
            b"EPSV port={port}\r\nConnecting data socket to address=[::1] port=[{port}]...\r\n" +
            tries([b"::1"], b"{port}", listening=()) + b"Error connecting data socket!\r\n" +
            tail(11), 11, b"EPSV\r\n")


def closed_port(host):
    """Return a port on `host` that nobody listens on."""
    with listen_on(host) as s:
        return s.getsockname()[1]


# the address argument of a run that must not connect, how it fails (None: not found)
ARGUMENTS = [
    pytest.param(b"::1", b"::1", id="::1 refused"),
    pytest.param(b"[::1]", b"::1", id="[::1] refused"),
    pytest.param(b"0:0:0:0:0:0:0:1", b"::1", id="long form refused, shown short"),
    pytest.param(b"[0000:0::01]", b"::1", id="bracketed long form refused"),
    pytest.param(b"[127.0.0.1]", None, id="IPv4 in brackets"),
    pytest.param(b"[::1", None, id="no ]"),
    pytest.param(b"::1]", None, id="no ["),
    pytest.param(b"[[::1]]", None, id="double brackets"),
    pytest.param(b"[::1]:21", None, id="port in the address"),
    pytest.param(b"1::2::3", None, id="two ::"),
    pytest.param(b"::1%nosuchzone", None, id="unknown zone"),
]


@pytest.mark.parametrize("arg, tried", ARGUMENTS)
def test_ipv6_arguments_that_do_not_connect(velk, ipv6, arg, tried):
    port = b"%d" % closed_port(HOST6)
    r = velk.run([arg, port, "1", "USER never"])
    fails = (tries([tried], port, listening=()) if tried is not None else
             b"Creating socket...\r\nHost [" + arg + b"] not found.\r\n")
    assert r.out == (BANNER + b"IP=[" + arg + b"], PORT=[" + port + b"] TIMEOUT=[1]\r\n"
                     b"Checking for TCP/IP stack...\r\n" + fails +
                     b"Error connecting to control socket.\r\n")
    assert r.code == 2


@pytest.mark.parametrize("arg", [b"::1", b"[::1]", b"0:0:0:0:0:0:0:1", b"[0:0::1]"])
def test_ipv6_arguments_connect(velk, ipv6, arg):
    r = serve(velk, [HI, line(), send(b"221 bye\r\n")], ["QUIT"], arg=arg, host=HOST6)
    r.check(greeted6(arg) + sending(b"QUIT") + reply(b"221 bye") + tail(0), 0, b"QUIT\r\n")


# --- a name of both families -------------------------------------------------------------------

BOTH = "both.velkftp.test"


@pytest.fixture
def both(ipv6, tmp_path):
    """A hosts file, for the client alone, where BOTH names ::1 and 127.0.0.1; its addresses in
    the resolver's order."""
    hosts = PrivateHosts(tmp_path, "127.0.0.1 localhost\n::1 %s\n127.0.0.1 %s\n" % (BOTH, BOTH))
    order = hosts.resolve(BOTH)
    assert sorted(order) == [b"127.0.0.1", b"::1"], order
    return hosts, order


def held(host, port):
    """Return [a socket bound to `host` at `port` that does not listen]: a connect there is
    refused, and nothing else can listen there meanwhile. None when the port is taken."""
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    try:
        if ":" in host:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
    except OSError:
        s.close()
        return None
    return [s]


def stalled(host, port):
    """Return a listener on `host` at `port` whose queue is full, so that a connect there waits
    unanswered (its SYN dropped), with the sockets that fill it; None when the port is taken."""
    try:
        lst = listen_on(host, port, backlog=0)
    except OSError:
        return None
    fillers = []
    for _ in range(16):
        c = socket.socket(lst.family, socket.SOCK_STREAM)
        c.settimeout(0.5)
        fillers.append(c)
        try:
            c.connect((host, port))
        except socket.timeout:
            return [lst] + fillers  # this one was left unanswered: the queue is full
    for s in [lst] + fillers:
        s.close()
    pytest.skip("a listener's full queue does not hold connects back on this machine")


def close_all(sockets):
    for s in sockets:
        s.close()


def server_beside(script, host, make):
    """Return a FakeFTP on `host` (not started) and the sockets `make` (held or stalled) keeps
    on the other address at the server's port."""
    other = HOST6 if host == HOST else HOST
    for _ in range(20):
        server = FakeFTP(script, host=host)
        got = make(other, server.cport)
        if got is not None:
            return server, got
        server.listener.close()
    pytest.fail("no port free on both addresses")


def both_ports(make):
    """Return a port and the sockets that `make` (held or stalled) keeps at it on both
    addresses."""
    for _ in range(20):
        port = closed_port(HOST)
        first = make(HOST, port)
        second = make(HOST6, port) if first is not None else None
        if second is not None:
            return port, first + second
        close_all(first or [])
    pytest.fail("no port free on both addresses")


# which of the name's addresses (in the resolver's order) the server listens on, what the
# other does, the time-out
FALLBACKS = [
    pytest.param(1, held, "5", id="first refuses, second connects"),
    pytest.param(0, held, "5", id="first connects"),
    # a time-out shared by the tries would leave the second none
    pytest.param(1, stalled, "1", id="first times out, second has its own time-out"),
]


@pytest.mark.parametrize("index, other, timeout", FALLBACKS)
def test_name_of_both_families_falls_back(velk, both, index, other, timeout):
    hosts, order = both
    peer = order[index]
    payload = data(2500, 5)
    script = [HI, line(), epsv()] + download(payload)
    server, sockets = server_beside(script, peer.decode(), other)
    server.start()
    try:
        out, code = hosts.run([BOTH, server.cport, timeout, "EPSV", "-f", "RETR f"], velk.cwd)
    finally:
        server.join()
        close_all(sockets)
    r = Run(out, code, server)
    r.check(BANNER + b"IP=[" + BOTH.encode() + b"], PORT=[{cport}] TIMEOUT=[" +
            timeout.encode() + b"]\r\nChecking for TCP/IP stack...\r\n" +
            tries(order, listening=(peer,), timed_out=order[:index] if other is stalled else ()) +
            b"Waiting for connect message...\r\n" + reply(b"220 hi") + READY +
            EPSV + epsv_ok(peer) + downloaded(2500) + tail(0), 0, b"EPSV\r\nRETR f\r\n")
    assert velk.read("f") == payload


@pytest.mark.parametrize("make, timeout, timed_out", [
    pytest.param(held, "5", False, id="both refuse"),
    pytest.param(stalled, "1", True, id="both time out"),
])
def test_name_of_both_families_none_answers(velk, both, make, timeout, timed_out):
    hosts, order = both
    port, sockets = both_ports(make)
    p = b"%d" % port
    try:
        # each try waits its time-out at most: the run ends well within the bound
        out, code = hosts.run([BOTH, port, timeout, "USER never"], velk.cwd, bound=HANG_BOUND)
    finally:
        close_all(sockets)
    assert out == (BANNER + b"IP=[" + BOTH.encode() + b"], PORT=[" + p + b"] TIMEOUT=[" +
                   timeout.encode() + b"]\r\nChecking for TCP/IP stack...\r\n" +
                   tries(order, p, listening=(), timed_out=order if timed_out else ()) +
                   b"Error connecting to control socket.\r\n")
    assert code == 2


# --- FTPS over ::1 ------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return session_certs(tmp_path_factory)


def tls_env(certs, empty_dir):
    """Return the client's environment: the test CA alone trusted, no TLS setting of ours."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELKFTP_TLS_") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update(SSL_CERT_FILE=certs.ca, SSL_CERT_DIR=str(empty_dir))
    return env


# address argument, server certificate, the line of the control handshake, exit code; the
# certificate names ::1 (not "[::1]"), as an IP address
TLS_OVER_IPV6 = [
    pytest.param(b"::1", "server",
                 b"TLS started: TLSv1.3, TLS_AES_256_GCM_SHA384, certificate verified for [::1].",
                 0, id="::1"),
    pytest.param(b"[::1]", "server",
                 b"TLS started: TLSv1.3, TLS_AES_256_GCM_SHA384, certificate verified for [::1].",
                 0, id="[::1], brackets stripped"),
    pytest.param(b"::1", "other",
                 b"TLS negotiation failed: certificate verify failed: IP address mismatch", 25,
                 id="::1, certificate for another name"),
    pytest.param(b"[::1]", "other",
                 b"TLS negotiation failed: certificate verify failed: IP address mismatch", 25,
                 id="[::1], certificate for another name"),
]


@pytest.mark.parametrize("arg, cert, result, code", TLS_OVER_IPV6)
def test_ftps_over_ipv6(velk, ipv6, certs, tmp_path_factory, arg, cert, result, code):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(getattr(certs, cert + "_cert"), getattr(certs, cert + "_key"))
    payload = data(3000, 9)
    script = [HI, line(), send(b"234 go\r\n"), starttls(ctx, may_fail=code != 0)]
    if code == 0:
        script += [line(), send(b"200 prot\r\n"), line(), epsv(), line(), send(b"150 go\r\n"),
                   accept(), dstarttls(ctx), dsend(payload), dclose(), send(b"226 done\r\n")]
        rest = (sending(b"PROT P") + reply(b"200 prot") + EPSV + epsv_ok(b"::1") +
                b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                reply(b"150 go") + b"Data connection protected: TLSv1.3, session reused.\r\n" +
                b"Writing to f..." + marks(3000) + DOWNLOAD_DONE + reply(b"226 done"))
        sent = b"AUTH TLS\r\nPROT P\r\nEPSV\r\nRETR f\r\n"
    else:
        script += [client_gone()]
        rest, sent = b"", b"AUTH TLS\r\n"
    server = FakeFTP(script, host=HOST6).start()
    try:
        out, code_ = run_binary([arg, server.cport, "5", "AUTH TLS", "PROT P", "EPSV", "-f",
                                 "RETR f"], velk.cwd,
                                env=tls_env(certs, tmp_path_factory.mktemp("no-ca-dir")))
    finally:
        server.join()
    r = Run(out, code_, server)
    r.check(greeted6(arg) + sending(b"AUTH TLS") + reply(b"234 go") + result + b"\r\n" + rest +
            tail(code), code, sent)
    assert b"PROT" not in r.server.wire, "the commands after AUTH crossed in clear text"
    if code == 0:
        assert velk.read("f") == payload
        assert payload[:64] not in r.server.dwire
