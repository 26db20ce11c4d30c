"""Real FTP servers (pyftpdlib, vsftpd, proftpd) on 127.0.0.1 or ::1 for runs of the velkftp
binary.

Every test gets a fresh server with a fresh root. The root holds a writable directory "pub"
where every script starts (vsftpd refuses a writable chroot for anonymous users), so
Server.work is what the client sees after "CWD pub". A server that cannot start skips its
tests with the reason, as do the tests of a server on ::1 where the machine has no IPv6
loopback.

The FTPS servers (start_ftps, ftps) present a certificate of a CA made for the test session,
which the client trusts through SSL_CERT_FILE and nothing else; a Relay in front of a control
port keeps the bytes that crossed the wire.
"""

import fcntl
import os
import re
import secrets
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

# The binary, one run of it and the console texts it prints are spelt once, beside the fake
# server of the e2e tests.
sys.path.append(str(Path(__file__).resolve().parent.parent / "e2e"))
from common import marks, run_binary  # noqa: E402
from fakeftp import (DOWNLOAD_DONE, READY, UPLOAD_DONE, head, ignored, pasv_ok,  # noqa: E402
                     reply, sending, tail)
import tlscerts  # noqa: E402

PYTHON = "/usr/bin/python3"
# vsftpd and proftpd-core conflict as Debian packages (both provide ftp-server): a machine that
# has proftpd installed can run vsftpd unpacked elsewhere (dpkg-deb -x), named here.
VSFTPD = os.environ.get("VELKFTP_TEST_VSFTPD") or "/usr/sbin/vsftpd"
# And the other way: a machine with vsftpd installed runs proftpd-core unpacked elsewhere, the
# root it was unpacked into named here.
PROFTPD_ROOT = os.environ.get("VELKFTP_TEST_PROFTPD") or "/"
PROFTPD = os.path.join(PROFTPD_ROOT, "usr/sbin/proftpd")
PROFTPD_MODULES = os.path.join(PROFTPD_ROOT, "usr/lib/proftpd")  # where LoadModule finds them
HANG_BOUND = 120  # seconds; only a hung client or server gets near it
TIMEOUT = "10"  # the client's time-out argument in every run
# Test files may run side by side (one ctest entry each): each names an account of its own.
USER = os.environ.get("VELKFTP_TEST_ACCOUNT", "velkftptest")
NO_SHELL = "/usr/sbin/nologin"
# Made anew for each test session, as is the account; the client must never print it.
PASSWORD = secrets.token_urlsafe(16)
ANON_PASSWORD = "guest@example.com"
USER_LOCK = "/tmp/velkftp-test-user-%s.lock" % USER

PYFTPD_MAIN = r"""
import logging, sys, warnings
warnings.simplefilter("ignore")  # anonymous write access is what the tests want
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, user, host = sys.argv[1:4]
password = sys.stdin.readline().rstrip("\n")  # not in the command line, which anyone may read
logging.basicConfig(level=logging.WARNING)
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
auth.add_anonymous(root, perm="elradfmwMT")
FTPHandler.authorizer = auth
FTPHandler.auth_failed_timeout = 0.2
server = FTPServer((host, 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
"""

# The test account has no login shell: vsftpd's own shell check is off, and logins go through
# PAM's plain "other" stack, as Debian's stack for vsftpd wants a shell from /etc/shells. The
# transfer log says whether vsftpd took an upload as whole (OK UPLOAD) or failed it (FAIL
# UPLOAD), which the file it keeps does not always show.
VSFTPD_CONF = """\
{listen}
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
local_enable=YES
local_root={root}
local_umask=022
chroot_local_user=NO
userlist_enable=NO
write_enable=YES
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=0
pasv_max_port=0
port_enable=NO
dirmessage_enable=NO
xferlog_enable=YES
delay_failed_login=0
check_shell=NO
pam_service_name=other
secure_chroot_dir={empty}
seccomp_sandbox=NO
vsftpd_log_file={log}
"""

# How vsftpd listens on each address: one socket of one family. Over IPv6 it answers PASV with
# 0,0,0,0 whatever pasv_address says.
VSFTPD_LISTEN = {
    "127.0.0.1": "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1",
    "::1": "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1",
}


# proftpd in the foreground (-n) on one address, with no daemon of its own and no system
# files: its pid, scoreboard and logs sit in a directory beside the root (proftpd refuses them
# in a world-writable one such as /tmp). Anonymous logins run as nobody and
# may write in pub; the test account logs in through /etc/shadow (mod_auth_unix) and starts
# in the root, as with vsftpd. {modules} holds LoadModule lines, {extra} more directives.
PROFTPD_CONF = """\
ServerType standalone
ServerName "velkftp test"
Port {port}
DefaultAddress {host}
SocketBindTight on
UseIPv6 {ipv6}
User nobody
Group nogroup
PidFile {base}.pid
ScoreboardFile {base}.scoreboard
SystemLog {base}.log
TransferLog {base}.xferlog
WtmpLog off
UseReverseDNS off
UseFtpUsers off
DelayEngine off
AuthOrder mod_auth_unix.c
RequireValidShell off
DefaultChdir {root}
Umask 022
AllowOverwrite on
AllowStoreRestart on
AllowRetrieveRestart on
ModulePath {module_path}
{modules}
<Anonymous {root}>
  User nobody
  Group nogroup
  UserAlias anonymous nobody
  RequireValidShell off
  <Limit WRITE>
    AllowAll
  </Limit>
</Anonymous>
{extra}
"""


class Server:
    """One running server: its name, port, root directory, the codes that open a transfer and
    the address it listens on."""

    def __init__(self, name, port, root, opening, host="127.0.0.1"):
        self.name = name
        self.port = port
        self.root = root
        self.work = root / "pub"
        self.opening = opening  # the codes this server may start a transfer with
        self.host = host
        self.log = root.parent / (root.name + ".log")  # the server's log; pyftpdlib's errors

    def put(self, name, data):
        """Write a file into the work directory, readable by every login."""
        path = self.work / name
        path.write_bytes(data)
        path.chmod(0o644)
        return path


def logged_uploads(server, name, bound=HANG_BOUND):
    """Return the outcomes ("OK", "FAIL") that vsftpd's log gives the uploads of `name` in the
    work directory, once it gives one: a session logs an upload when its data connection ends,
    which may be a moment after the client's run."""
    # the path as the login sees it: /pub/NAME for anonymous, the whole path for the user
    line = re.compile(r'\] (OK|FAIL) UPLOAD: Client "[^"]*", "[^"]*/pub/%s"' % re.escape(name))
    deadline = time.monotonic() + bound
    while True:
        found = line.findall(server.log.read_text(errors="replace"))
        if found:
            return found
        if time.monotonic() > deadline:
            pytest.fail("vsftpd logged no upload of %s in %ds" % (name, bound))
        time.sleep(0.02)


def make_root():
    """Return a fresh server root: a read-only top and a world-writable "pub" below it."""
    root = Path(tempfile.mkdtemp(prefix="velkftp-srv-", dir="/tmp"))
    (root / "pub").mkdir()
    (root / "pub").chmod(0o777)
    root.chmod(0o555)  # readable and searchable by the server's users, writable by none
    return root


def family(host):
    """Return the address family of the loopback address `host` ("127.0.0.1" or "::1")."""
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def ipv6_missing():
    """Return None when a socket can bind ::1 here, else why not."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError as e:
        return "no IPv6 loopback on this machine (binding ::1: %s)" % e
    return None


def free_port(host="127.0.0.1"):
    """Return a TCP port on `host` that was free a moment ago."""
    with socket.socket(family(host)) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_greeting(port, proc, bound=10, wrap=None, host="127.0.0.1"):
    """Return True once the server on host:port greets with 220; False if it dies or stays
    silent.

    `wrap`, if given, turns the connected socket into the one the greeting is read from (TLS
    for an implicit FTPS server).
    """
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.create_connection((host, port), timeout=2) as s, \
                    (s if wrap is None else wrap(s)) as conn:
                greeting = conn.recv(200)
                conn.sendall(b"QUIT\r\n")
                return greeting.startswith(b"220")
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    """Stop a server started in its own process group, and its session processes with it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
        except ProcessLookupError:
            pass


def remove_root(root):
    """Delete a server root whose top was made read-only, and the server's files beside it."""
    root.chmod(0o755)
    shutil.rmtree(root, ignore_errors=True)
    for extra in root.parent.glob(root.name + ".*"):
        if extra.is_dir():
            shutil.rmtree(extra, ignore_errors=True)
        else:
            extra.unlink()


def start_pyftpdlib(root, main=PYFTPD_MAIN, args=(), host="127.0.0.1"):
    """Return (process, port) of pyftpdlib serving root on `host`, or (None, reason).

    `main` is the server program, given root, USER, host and `args` as arguments and PASSWORD
    on its input.
    """
    log = open(root.parent / (root.name + ".log"), "wb")
    proc = subprocess.Popen([PYTHON, "-c", main, str(root), USER, host] + list(args),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                            start_new_session=True)
    log.close()
    proc.stdin.write(PASSWORD.encode() + b"\n")
    proc.stdin.close()
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        stop(proc)
        return None, "pyftpdlib did not start: %s" % Path(log.name).read_text()[-300:]
    return proc, int(line)


def start_vsftpd(root, extra="", env=None, wrap=None, host="127.0.0.1"):
    """Return (process, port) of vsftpd serving root on `host`, or (None, reason).

    `extra` is appended to the configuration, `env` is the server's environment (None: this
    one's) and `wrap` goes to wait_greeting.
    """
    if not os.path.exists(VSFTPD):
        return None, "vsftpd is not installed (%s)" % VSFTPD
    if os.geteuid() != 0:
        return None, "vsftpd needs root to change to its users and chroot"
    empty = "/var/run/vsftpd/empty"
    os.makedirs(empty, exist_ok=True)
    conf = root.parent / (root.name + ".conf")
    log = root.parent / (root.name + ".log")
    reason = "no free port"
    for _ in range(3):  # another process may take the port between the probe and the bind
        port = free_port(host)
        conf.write_text(VSFTPD_CONF.format(listen=VSFTPD_LISTEN[host], port=port, root=root,
                                           empty=empty, log=log) + extra)
        with open(str(log) + ".out", "wb") as out:
            proc = subprocess.Popen([VSFTPD, str(conf)], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True, env=env)
        if wait_greeting(port, proc, wrap=wrap, host=host):
            return proc, port
        stop(proc)
        reason = "vsftpd did not start (exit status %s), output %r" % (
            proc.returncode, Path(str(log) + ".out").read_bytes()[-300:])
    return None, reason


def proftpd_files(root):
    """Return the directory of proftpd's own files for the server of `root`."""
    return root.parent / (root.name + ".proftpd")


def start_proftpd(root, modules=(), extra="", host="127.0.0.1"):
    """Return (process, port) of proftpd serving root on `host`, or (None, reason).

    `modules` names modules to load ("mod_digest", ...) and `extra` is appended to the
    configuration.
    """
    if not os.path.exists(PROFTPD):
        return None, "proftpd is not installed (%s)" % PROFTPD
    if os.geteuid() != 0:
        return None, "proftpd needs root to change to its users"
    for module in modules:
        if not os.path.exists(os.path.join(PROFTPD_MODULES, module + ".so")):
            return None, "proftpd has no %s (%s)" % (module, PROFTPD_MODULES)
    files = proftpd_files(root)
    files.mkdir(mode=0o755, exist_ok=True)
    base = files / "proftpd"
    conf = files / "proftpd.conf"
    out = files / "proftpd.out"
    reason = "no free port"
    for _ in range(3):  # another process may take the port between the probe and the bind
        port = free_port(host)
        conf.write_text(PROFTPD_CONF.format(
            port=port, host=host, ipv6="on" if family(host) == socket.AF_INET6 else "off",
            base=base, root=root, module_path=PROFTPD_MODULES,
            modules="".join("LoadModule %s.c\n" % m for m in modules), extra=extra))
        with open(out, "wb") as output:
            proc = subprocess.Popen([PROFTPD, "-n", "-q", "-c", str(conf)],
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        if wait_greeting(port, proc, host=host):
            return proc, port
        stop(proc)
        reason = "proftpd did not start (exit status %s), output %r" % (
            proc.returncode, out.read_bytes()[-300:])
    return None, reason


def account_tool(argv, text=None):
    """Run an account tool with `text` as its input; return None, or why it failed."""
    p = subprocess.run(argv, input=text and text.encode(), capture_output=True)
    if p.returncode == 0:
        return None
    return "%s failed: %s" % (argv[0], p.stderr.decode(errors="replace").strip())


def remove_user():
    """Delete USER and its group where they exist; return None, or why that failed."""
    for db, tool in (("passwd", "userdel"), ("group", "groupdel")):
        if subprocess.run(["getent", db, USER], capture_output=True).returncode == 0:
            failed = account_tool([tool, USER])
            if failed:
                return failed
    return None


def make_user():
    """Make USER afresh, with no login shell and PASSWORD; return None or why it cannot be."""
    # Only the session holding the lock has the account, so one found here was left by a
    # run that was killed: it goes first.
    return (remove_user() or
            account_tool(["useradd", "-M", "-d", "/", "-s", NO_SHELL, USER]) or
            account_tool(["chpasswd"], "%s:%s\n" % (USER, PASSWORD)))


def take_lock(lock, bound=HANG_BOUND):
    """Return True once `lock` is held alone; False if another session keeps it past `bound`."""
    deadline = time.monotonic() + bound
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)


@pytest.fixture(scope="session")
def local_user():
    """Yields None when USER can log in to vsftpd, else the reason it cannot.

    One test session at a time has the account: it holds USER_LOCK while the account lives and
    removes the account at its end, pass or fail. The lock of a session that was killed is
    freed with its process; the account it may have left is removed by the next session.
    """
    if os.geteuid() != 0:
        yield "creating the local test user needs root"
        return
    with open(USER_LOCK, "a") as lock:
        if not take_lock(lock):
            yield "another test session kept the account %s for %ds" % (USER, HANG_BOUND)
            return
        try:
            yield make_user()
        finally:
            remove_user()


broken = {}  # server setting -> why it could not start; later tests skip at once


def skip_broken(setting, reason):
    """Skip the test for `reason`, and every later test that needs the same `setting`."""
    broken[setting] = reason
    pytest.skip(reason)


@pytest.fixture
def start_server(request):
    """Return start(name, host="127.0.0.1", modules=(), extra="").

    It starts a server of kind `name` ("pyftpdlib", "vsftpd" or "proftpd") listening on `host`
    ("127.0.0.1" or "::1") with a fresh root and returns its Server, or skips the test with the
    reason it cannot. For proftpd, `modules` names the modules it loads (e.g. ["mod_digest"])
    and `extra` holds more configuration directives. Every server started stops at the end of
    the test.
    """
    running = []

    def start(name, host="127.0.0.1", modules=(), extra=""):
        setting = (name, host, tuple(modules), extra)
        if setting in broken:
            pytest.skip(broken[setting])
        if family(host) == socket.AF_INET6:
            missing = ipv6_missing()
            if missing:
                skip_broken(setting, missing)
        if name in ("vsftpd", "proftpd"):
            reason = request.getfixturevalue("local_user")
            if reason is not None:
                skip_broken(setting, name + ": " + reason)
        root = make_root()
        if name == "pyftpdlib":
            proc, port = start_pyftpdlib(root, host=host)
            # 125 when it has accepted the data connection before the command arrives, else 150
            opening = {125, 150}
        elif name == "proftpd":
            proc, port = start_proftpd(root, modules, extra, host)
            opening = {150}
        else:
            proc, port = start_vsftpd(root, host=host)
            opening = {150}
        if proc is None:
            remove_root(root)
            skip_broken(setting, port)
        running.append((proc, root))
        server = Server(name, port, root, opening, host)
        if name == "proftpd":
            server.log = proftpd_files(root) / "proftpd.log"
        return server

    try:
        yield start
    finally:
        for proc, root in running:
            stop(proc)
            remove_root(root)


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def server(request, start_server):
    """A fresh server of each kind on 127.0.0.1 with a fresh root; skipped if it cannot start."""
    return start_server(request.param)


@pytest.fixture(params=["pyftpdlib", "vsftpd", "proftpd"])
def every_server(request, start_server):
    """A fresh server of each kind, proftpd too, on 127.0.0.1; skipped if it cannot start."""
    return start_server(request.param)


@pytest.fixture
def proftpd(start_server):
    """A fresh proftpd on 127.0.0.1 with a fresh root and no extra modules; skipped if it
    cannot start."""
    return start_server("proftpd")


OPEN = b"1yz "  # stands for the reply that starts a transfer, whichever the server may send
MORE = b"<more lines of the reply, each ignored>\r\n"  # stands for the inner lines of a reply

ECHO = re.compile(rb"Reading control line\.\.\.>([^\r\n]{0,4})[^\r\n]*?< Read\.\r\n")
# the first line of a multi-line reply, then the lines after it that are ignored as well
INNER = re.compile(rb"(Reading control line\.\.\.>\d{3}-< Read\.\r\nIgnoring non-response line\r\n)"
                   rb"(?:Reading control line\.\.\.>[^\r\n]*< Read\.\r\n"
                   rb"Ignoring non-response line\r\n)+")


def normalize(out, server):
    """Return console bytes with only what the server and the run choose abstracted.

    Reply echoes keep their first four characters (code and separator): the wording is the
    server's. The inner lines of a multi-line reply, whose number differs between servers,
    become one MORE. A reply that may open a transfer becomes OPEN (pyftpdlib sends 125 or
    150, as the data connection races the command). Ports get the placeholders of the fake
    server's texts: {cport} for the control port, {p1} {p2} {port} for data ports (a 229's port
    too). Every byte the client chooses itself stays as it was.
    """
    out = INNER.sub(lambda m: m.group(1) + MORE, ECHO.sub(lambda m: reply(m.group(1)), out))
    for n in server.opening:
        out = out.replace(echo(n), reply(OPEN))
    port = b"%d" % server.port
    out = out.replace(b"PORT=[" + port + b"]", b"PORT=[{cport}]")
    out = out.replace(b"]:[" + port + b"]...", b"]:[{cport}]...")
    # what is left are data ports
    out = re.sub(rb"porth=\d+ portl=\d+\r\n", b"porth={p1} portl={p2}\r\n", out)
    out = re.sub(rb"EPSV port=\d+\r\n", b"EPSV port={port}\r\n", out)
    out = re.sub(rb"port=\[\d+\]", b"port=[{port}]", out)
    return re.sub(rb"\]:\[\d+\]\.\.\.", b"]:[{port}]...", out)


class Run:
    """One finished client run: console bytes and exit code."""

    def __init__(self, out, code, server):
        self.out = out
        self.code = code
        self.server = server

    def check(self, expected, code):
        """Assert the whole console, once normalized, byte for byte, then the exit code."""
        # line lists give a readable diff and join back to exactly the same bytes
        assert normalize(self.out, self.server).splitlines(True) == expected.splitlines(True)
        assert self.code == code

    def reply_lines(self, command):
        """Return the reply lines echoed for the first `command` sent, in full."""
        parts = re.split(rb"Sending >(.*?)<\.\.\.Sent\.\r\n", self.out)
        for sent, text in zip(parts[1::2], parts[2::2]):
            if sent == command.encode():
                return re.findall(rb"Reading control line\.\.\.>(.*?)< Read\.\r\n", text)
        raise AssertionError("%r was not sent" % command)


def login(who, password=None):
    """Return the commands that log in as "anonymous" or "user" and enter the work directory."""
    if who == "anonymous":
        return ["USER anonymous", "PASS " + (password or ANON_PASSWORD), "CWD pub"]
    return ["USER " + USER, "PASS " + (password or PASSWORD), "CWD pub"]


# --- expected consoles, as normalize() leaves them ----------------------------------------------


def echo(n):
    """Return the normalized echo of a one-line reply with code n."""
    return reply(b"%d " % n)


def multiline(n):
    """Return the normalized echoes of a multi-line reply with code n.

    Only its last line is a response; the client reads the others and ignores them.
    """
    return ignored(b"%d-" % n) + MORE + echo(n)


def greeted(via, host="127.0.0.1", peer=None):
    """Return what a run prints before its first command: settings, connection and greeting.

    `host` is the address argument as given, `peer` the address connected to (default: host).
    """
    text = head(TIMEOUT.encode(), host=host.encode()).replace(
        b"Connecting to [127.0.0.1]:", b"Connecting to [%s]:" % (peer or host).encode(), 1)
    text += echo(220) + READY
    if via == "file":
        text += b"Reading commands from file script.cmd...\r\n"
    return text


def exchange(command, *echoes):
    """Return a command's progress line and the normalized echoes of its reply."""
    return sending(command.encode()) + b"".join(echoes)


def login_text(who):
    """Return what a successful login(who) prints."""
    name = "anonymous" if who == "anonymous" else USER
    return (exchange("USER " + name, echo(331)) + exchange("PASS ********", echo(230)) +
            exchange("CWD pub", echo(250)))


def data_connected(peer):
    """Return the lines of a data connection opened to `peer` at a data port."""
    return (b"Connecting data socket to address=[%s] port=[{port}]...\r\n" % peer.encode() +
            b"Creating socket...\r\nConnecting to [%s]:[{port}]...\r\nConnected!\r\n" %
            peer.encode())


def extended(peer, command="EPSV"):
    """Return an EPSV (sent as `command`) whose 229 opened the data connection to `peer`, the
    control connection's peer."""
    return exchange(command, echo(229)) + b"EPSV port={port}\r\n" + data_connected(peer)


def pasv_over_ipv6(shown, peer="::1"):
    """Return a PASV over an IPv6 control connection to `peer` whose 227 named the address
    `shown`: the address is ignored, the reply's port is taken."""
    return (exchange("PASV", echo(227)) + b"porth={p1} portl={p2}\r\n" +
            b"PASV address [%s] ignored, using [%s] of the control connection.\r\n" %
            (shown.encode(), peer.encode()) + data_connected(peer))


def passive(sign, name, opening=None):
    """Return a PASV that opened the data connection, then the announcement "-name"/"+name".

    `opening`, if given, is what opened it instead (see extended(), pasv_over_ipv6()).
    """
    way = b"recieve" if sign == "-" else b"send"
    return ((opening or exchange("PASV", pasv_ok(b"227 "))) +
            b"Next transfer will %s filename:%s.\r\n" % (way, name.encode()))


def download(name, command, size, protection=b"", opening=None):
    """Return a whole passive download of size bytes into name by command, up to its 226.

    `protection` is the line of a protected data connection (see protected()), if any;
    `opening` goes to passive().
    """
    return (passive("-", name, opening) + exchange(command, reply(OPEN)) + protection +
            b"Writing to %s..." % name.encode() + marks(size) + DOWNLOAD_DONE + echo(226))


def upload(name, command, size, protection=b"", opening=None):
    """Return a whole passive upload of size bytes from name by command, up to its 226."""
    return (passive("+", name, opening) + exchange(command, reply(OPEN)) + protection +
            b"Reading from %s..." % name.encode() + marks(size) + UPLOAD_DONE + echo(226))


def bye():
    """Return what a run prints from a QUIT the server accepted to its end."""
    return exchange("QUIT", echo(221)) + tail(0)


def run_client(server, commands, cwd, via="args", host="127.0.0.1"):
    """Run the binary in cwd with the commands as arguments or from a !file command file.

    `host` is the address argument. Fails the test on a hang, a signal or output on stderr.
    """
    if via == "file":
        script = Path(cwd) / "script.cmd"
        script.write_text("".join(c + "\n" for c in commands))
        script.chmod(0o600)  # as the documentation tells users: it holds a password
        args = ["!script.cmd"]
    else:
        args = list(commands)
    out, code = run_binary([host, server.port, TIMEOUT] + args, cwd, bound=HANG_BOUND)
    assert PASSWORD.encode() not in out
    return Run(out, code, server)


@pytest.fixture
def client_dir(tmp_path):
    """The client's working directory: local files are named relative to it (12 chars at most)."""
    return tmp_path


# --- FTPS ---------------------------------------------------------------------------------------

# pyftpdlib's TLS handler (pyOpenSSL). Logins need TLS on the control connection; transfers
# need PROT P unless `forced` says "logins" only. `top` is the highest TLS version offered;
# with a `client_ca` other than "-", a client must present a certificate it signed.
PYFTPD_TLS_MAIN = r"""
import logging, sys, warnings
warnings.simplefilter("ignore")  # anonymous write access is what the tests want
from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
root, user, host, cert, key, top, forced, client_ca = sys.argv[1:9]
password = sys.stdin.readline().rstrip("\n")  # not in the command line, which anyone may read
logging.basicConfig(level=logging.WARNING)
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
auth.add_anonymous(root, perm="elradfmwMT")
context = SSL.Context(SSL.TLS_SERVER_METHOD)
context.use_certificate_chain_file(cert)
context.use_privatekey_file(key)
context.set_options(SSL.OP_NO_COMPRESSION)
context.set_min_proto_version(SSL.TLS1_2_VERSION)
context.set_max_proto_version({"1.2": SSL.TLS1_2_VERSION, "1.3": SSL.TLS1_3_VERSION}[top])
if client_ca != "-":
    context.load_verify_locations(client_ca)
    context.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *a: a[-1])
    context.set_session_id(b"velkftp-test")  # resumption with verified peers needs one
TLS_FTPHandler.ssl_context = context
TLS_FTPHandler.authorizer = auth
TLS_FTPHandler.auth_failed_timeout = 0.2
TLS_FTPHandler.tls_control_required = True
TLS_FTPHandler.tls_data_required = forced == "data"
server = FTPServer((host, 0), TLS_FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
"""

# Logins of both kinds need TLS; with require_ssl_reuse a data connection must resume the
# control connection's TLS session. Debian's build offers one TLS 1.2 cipher, for RSA keys
# only; the test keys are EC. With debug_ssl the log tells how each TLS connection ended: with
# OpenSSL 3 vsftpd fails an upload that ends without close_notify as it fails a reset one, so
# only these lines tell the two apart.
VSFTPD_TLS_CONF = """\
ssl_enable=YES
ssl_ciphers=HIGH
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_local_logins_ssl=YES
force_anon_data_ssl={data}
force_local_data_ssl={data}
require_ssl_reuse=YES
debug_ssl=YES
implicit_ssl={implicit}
rsa_cert_file={cert}
rsa_private_key_file={key}
"""

# With a client CA: a client must present a certificate it signed.
VSFTPD_CLIENT_CA_CONF = """\
require_cert=YES
validate_cert=YES
ca_certs_file={client_ca}
"""

# vsftpd 3.0.3 has no setting for the highest TLS version: OpenSSL's own configuration,
# given to the server alone, holds it to TLS 1.2.
OPENSSL_TLS12 = """\
openssl_conf = velkftp_test
[velkftp_test]
ssl_conf = velkftp_ssl
[velkftp_ssl]
system_default = velkftp_tls12
[velkftp_tls12]
MaxProtocol = TLSv1.2
"""

# What OpenSSL on both sides settles on with the test certificates' P-256 keys.
CIPHERS = {"1.3": "TLS_AES_256_GCM_SHA384", "1.2": "ECDHE-ECDSA-AES256-GCM-SHA384"}

# What each server cannot do, by feature: rows that need it skip with the reason.
LACKS = {
    "pyftpdlib": {
        "ccc": "pyftpdlib's TLS handler has no CCC (it answers 500)",
        "implicit": "pyftpdlib has no implicit FTPS",
        "auth-protects-data": "pyftpdlib's AUTH SSL and AUTH TLS-P leave data clear until PROT P",
    },
    "vsftpd": {
        "ccc": "vsftpd 3.0.3 has no CCC (it answers 500)",
    },
}

# The code each server refuses a clear-text USER with, as logins need TLS.
CLEAR_USER_REFUSED = {"pyftpdlib": 550, "vsftpd": 530}


class TlsServer(Server):
    """A running FTPS server: what a Server is, with the TLS version and cipher it settles on."""

    def __init__(self, name, port, root, opening, top, host="127.0.0.1"):
        super().__init__(name, port, root, opening, host)
        self.version = "TLSv" + top
        self.cipher = CIPHERS[top]

    def needs(self, feature):
        """Skip the test when this server lacks `feature` (a key of LACKS)."""
        reason = LACKS[self.name].get(feature)
        if reason is not None:
            pytest.skip(reason)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """The test session's CA, server certificates and keys (tlscerts.Certs)."""
    return tlscerts.session_certs(tmp_path_factory)


@pytest.fixture
def tls_client(monkeypatch, certs, tmp_path_factory):
    """The client's TLS setting for the test: it trusts the test CA alone, has no pins and no
    certificate of its own, and OpenSSL's defaults hold (no OPENSSL_CONF)."""
    monkeypatch.setenv("SSL_CERT_FILE", certs.ca)
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path_factory.mktemp("no-certs")))
    for name in ("VELKFTP_TLS_PIN", "VELKFTP_TLS_CERT", "VELKFTP_TLS_KEY", "OPENSSL_CONF"):
        monkeypatch.delenv(name, raising=False)


def implicit_wrap(s):
    """Start TLS on socket s before the greeting, for wait_greeting; the certificate is the
    test's to judge, not the probe's: it may be one the client must refuse."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(s)


@pytest.fixture
def start_ftps(request, certs, tls_client):
    """Return start(name, top="1.3", data="forced", implicit=False, cert=None, key=None,
    client_ca=None, host="127.0.0.1").

    It starts an FTPS server of kind `name` ("pyftpdlib" or "vsftpd") on a fresh root and
    returns its TlsServer, or skips the test with the reason it cannot. `top` is the highest
    TLS version the server offers, `data` "forced" makes it refuse clear transfers, "clear"
    allows them; `cert` and `key` (default: the CA-signed server pair) are what it presents;
    with `client_ca` the client must present a certificate that CA signed; `host` is the
    address it listens on ("127.0.0.1" or "::1").
    Every server started stops at the end of the test.
    """
    running = []

    def start(name, top="1.3", data="forced", implicit=False, cert=None, key=None,
              client_ca=None, host="127.0.0.1"):
        cert, key = cert or certs.server_cert, key or certs.server_key
        setting = (name, top, data, implicit, cert, client_ca, host)
        if setting in broken:
            pytest.skip(broken[setting])
        if family(host) == socket.AF_INET6:
            missing = ipv6_missing()
            if missing:
                skip_broken(setting, missing)
        if implicit:
            reason = LACKS[name].get("implicit")
            if reason is not None:
                pytest.skip(reason)
        root = make_root()
        if name == "pyftpdlib":
            proc, port = start_pyftpdlib(root, PYFTPD_TLS_MAIN, [
                cert, key, top, "data" if data == "forced" else "logins", client_ca or "-"],
                host)
            opening = {125, 150}
        else:
            reason = request.getfixturevalue("local_user")
            if reason is not None:
                remove_root(root)
                broken[setting] = "vsftpd: " + reason
                pytest.skip(broken[setting])
            env = dict(os.environ)
            if top == "1.2":
                limit = root.parent / (root.name + ".openssl.cnf")
                limit.write_text(OPENSSL_TLS12)
                env["OPENSSL_CONF"] = str(limit)
            extra = VSFTPD_TLS_CONF.format(data="YES" if data == "forced" else "NO",
                                           implicit="YES" if implicit else "NO",
                                           cert=cert, key=key)
            if client_ca:
                extra += VSFTPD_CLIENT_CA_CONF.format(client_ca=client_ca)
            proc, port = start_vsftpd(root, extra, env, implicit_wrap if implicit else None,
                                      host)
            opening = {150}
        if proc is None:
            remove_root(root)
            broken[setting] = port
            pytest.skip(port)
        running.append((proc, root))
        return TlsServer(name, port, root, opening, top, host)

    try:
        yield start
    finally:
        for proc, root in running:
            stop(proc)
            remove_root(root)


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def ftps(request, start_ftps):
    """A fresh FTPS server of each kind: TLS 1.3, logins and transfers only under TLS."""
    return start_ftps(request.param)


class Relay:
    """A TCP relay on 127.0.0.1 in front of a server's port, for one connection.

    It passes bytes both ways unchanged and keeps them: `up` went to the server, `down` came
    from it. Half-closes are passed on; a reset ends both sides.

    With `hold`, the first chunk from the server for which hold(chunk) is true, and every byte
    after it, is kept but never passed on, and `held` is set: the client waits for a reply the
    server has sent.
    """

    def __init__(self, port, hold=None):
        self.target = port
        self.up = bytearray()
        self.down = bytearray()
        self.hold = hold
        self.held = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(HANG_BOUND)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def view(self, server):
        """Return `server` as the client sees it through the relay (the relay's port)."""
        seen = Server.__new__(type(server))
        seen.__dict__.update(server.__dict__, port=self.port)
        return seen

    def _run(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        finally:
            self.listener.close()
        upstream = socket.create_connection(("127.0.0.1", self.target))
        ways = {client: (upstream, self.up), upstream: (client, self.down)}
        with client, upstream, selectors.DefaultSelector() as sel:
            for s in ways:
                sel.register(s, selectors.EVENT_READ)
            while ways:
                for key, _ in sel.select(HANG_BOUND):
                    source = key.fileobj
                    peer, kept = ways[source]
                    try:
                        chunk = source.recv(65536)
                        if chunk:
                            if (source is upstream and self.hold is not None and
                                    not self.held.is_set() and self.hold(chunk)):
                                self.held.set()
                            if not (source is upstream and self.held.is_set()):
                                peer.sendall(chunk)
                            kept += chunk
                            continue
                        peer.shutdown(socket.SHUT_WR)
                    except OSError:
                        return  # a reset: leaving the block closes both sides
                    sel.unregister(source)
                    del ways[source]

    def wait(self):
        """Wait until both directions have ended (the client's run is over by then)."""
        self.thread.join(HANG_BOUND)
        assert not self.thread.is_alive(), "relay still passing bytes"


TLS_RECORD_TYPES = (20, 21, 22, 23)  # change_cipher_spec, alert, handshake, application_data


def clear_part(stream):
    """Return the clear-text lines in front of the first TLS record of `stream`.

    Fails unless every byte after them belongs to whole TLS records.
    """
    stream = bytes(stream)
    start = 0
    while start < len(stream) and stream[start] not in TLS_RECORD_TYPES:
        end = stream.find(b"\n", start)
        assert end >= 0, "clear text that is no whole line: %r" % stream[start:start + 80]
        start = end + 1
    at = start
    while at < len(stream):
        head = stream[at:at + 5]
        assert len(head) == 5 and head[0] in TLS_RECORD_TYPES and head[1] == 3, (
            "no TLS record at %d: %r" % (at, stream[at:at + 20]))
        at += 5 + int.from_bytes(head[3:5], "big")
    assert at == len(stream), "the last TLS record is cut short"
    return stream[:start]


# --- expected FTPS consoles ---------------------------------------------------------------------


def tls_started(server, how=b"certificate verified", checked="127.0.0.1"):
    """Return the line of a control connection's finished handshake with `server`, whose
    certificate was checked against `checked`."""
    return b"TLS started: %s, %s, %s for [%s].\r\n" % (
        server.version.encode(), server.cipher.encode(), how, checked.encode())


def protected(server, session=b"session reused"):
    """Return the line of a protected data connection to `server`, when its transfer starts."""
    return b"Data connection protected: %s, %s.\r\n" % (server.version.encode(), session)


def secured(command, server, checked="127.0.0.1"):
    """Return an AUTH command answered 234 and the handshake after it."""
    return exchange(command, echo(234)) + tls_started(server, checked=checked)


def greeted_implicit(server, via, host="127.0.0.1", peer=None, checked=None):
    """Return what a run with address ftps://`host` prints before its first command.

    `peer` is the address connected to and `checked` the one the certificate was checked
    against (both default to host).
    """
    text = head(TIMEOUT.encode(), host=b"ftps://" + host.encode()).replace(
        b"Connecting to [127.0.0.1]:", b"Connecting to [%s]:" % (peer or host).encode(), 1)
    text = text.replace(b"Connected!\r\n",
                        b"Connected!\r\n" + tls_started(server, checked=checked or host), 1)
    text += echo(220) + READY
    if via == "file":
        text += b"Reading commands from file script.cmd...\r\n"
    return text
