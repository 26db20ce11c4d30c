"""Real FTP servers (pyftpdlib, vsftpd) on 127.0.0.1 for runs of the velkftp binary.

Every test gets a fresh server with a fresh root. The root holds a writable directory "pub"
where every script starts (vsftpd refuses a writable chroot for anonymous users), so
Server.work is what the client sees after "CWD pub". A server that cannot start skips its
tests with the reason.
"""

import fcntl
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

# The binary, one run of it and the console texts it prints are spelt once, beside the fake
# server of the e2e tests.
sys.path.append(str(Path(__file__).resolve().parent.parent / "e2e"))
from common import marks, run_binary  # noqa: E402
from fakeftp import (DOWNLOAD_DONE, READY, UPLOAD_DONE, head, ignored, pasv_ok,  # noqa: E402
                     reply, sending, tail)

PYTHON = "/usr/bin/python3"
VSFTPD = "/usr/sbin/vsftpd"
HANG_BOUND = 120  # seconds; only a hung client or server gets near it
TIMEOUT = "10"  # the client's time-out argument in every run
USER = "velkftptest"
NO_SHELL = "/usr/sbin/nologin"
# Made anew for each test session, as is the account; the client must never print it.
PASSWORD = secrets.token_urlsafe(16)
ANON_PASSWORD = "guest@example.com"
USER_LOCK = "/tmp/velkftp-test-user.lock"

PYFTPD_MAIN = r"""
import logging, sys, warnings
warnings.simplefilter("ignore")  # anonymous write access is what the tests want
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, user = sys.argv[1:3]
password = sys.stdin.readline().rstrip("\n")  # not in the command line, which anyone may read
logging.basicConfig(level=logging.WARNING)
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
auth.add_anonymous(root, perm="elradfmwMT")
FTPHandler.authorizer = auth
FTPHandler.auth_failed_timeout = 0.2
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
"""

# The test account has no login shell: vsftpd's own shell check is off, and logins go through
# PAM's plain "other" stack, as Debian's stack for vsftpd wants a shell from /etc/shells.
VSFTPD_CONF = """\
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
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
xferlog_enable=NO
delay_failed_login=0
check_shell=NO
pam_service_name=other
secure_chroot_dir={empty}
seccomp_sandbox=NO
vsftpd_log_file={log}
"""


class Server:
    """One running server: its name, port, root directory and the code that opens a transfer."""

    def __init__(self, name, port, root, opening):
        self.name = name
        self.port = port
        self.root = root
        self.work = root / "pub"
        self.opening = opening  # the codes this server may start a transfer with

    def put(self, name, data):
        """Write a file into the work directory, readable by every login."""
        path = self.work / name
        path.write_bytes(data)
        path.chmod(0o644)
        return path


def make_root():
    """Return a fresh server root: a read-only top and a world-writable "pub" below it."""
    root = Path(tempfile.mkdtemp(prefix="velkftp-srv-", dir="/tmp"))
    (root / "pub").mkdir()
    (root / "pub").chmod(0o777)
    root.chmod(0o555)  # readable and searchable by the server's users, writable by none
    return root


def free_port():
    """Return a TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_greeting(port, proc, bound=10):
    """Return True once the server on port greets with 220; False if it dies or stays silent."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                greeting = s.recv(200)
                s.sendall(b"QUIT\r\n")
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
        extra.unlink()


def start_pyftpdlib(root):
    """Return (process, port) of pyftpdlib serving root, or (None, reason)."""
    log = open(root.parent / (root.name + ".log"), "wb")
    proc = subprocess.Popen([PYTHON, "-c", PYFTPD_MAIN, str(root), USER],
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


def start_vsftpd(root):
    """Return (process, port) of vsftpd serving root, or (None, reason)."""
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
        port = free_port()
        conf.write_text(VSFTPD_CONF.format(port=port, root=root, empty=empty, log=log))
        with open(str(log) + ".out", "wb") as out:
            proc = subprocess.Popen([VSFTPD, str(conf)], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        if wait_greeting(port, proc):
            return proc, port
        stop(proc)
        reason = "vsftpd did not start (exit status %s), output %r" % (
            proc.returncode, Path(str(log) + ".out").read_bytes()[-300:])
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


broken = {}  # server name -> why it could not start; later tests skip at once


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def server(request):
    """A fresh server of each kind on 127.0.0.1 with a fresh root; skipped if it cannot start."""
    name = request.param
    if name in broken:
        pytest.skip(broken[name])
    if name == "vsftpd":
        reason = request.getfixturevalue("local_user")
        if reason is not None:
            broken[name] = "vsftpd: " + reason
            pytest.skip(broken[name])
    root = make_root()
    if name == "pyftpdlib":
        proc, port = start_pyftpdlib(root)
        # 125 when it has accepted the data connection before the command arrives, else 150
        opening = {125, 150}
    else:
        proc, port = start_vsftpd(root)
        opening = {150}
    if proc is None:
        remove_root(root)
        broken[name] = port
        pytest.skip(port)
    try:
        yield Server(name, port, root, opening)
    finally:
        stop(proc)
        remove_root(root)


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
    server's texts: {cport} for the control port, {p1} {p2} {port} for data ports. Every byte
    the client chooses itself stays as it was.
    """
    out = INNER.sub(lambda m: m.group(1) + MORE, ECHO.sub(lambda m: reply(m.group(1)), out))
    for n in server.opening:
        out = out.replace(echo(n), reply(OPEN))
    port = b"%d" % server.port
    out = out.replace(b"PORT=[" + port + b"]", b"PORT=[{cport}]")
    out = out.replace(b"]:[" + port + b"]...", b"]:[{cport}]...")
    # what is left are data ports
    out = re.sub(rb"porth=\d+ portl=\d+\r\n", b"porth={p1} portl={p2}\r\n", out)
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


def greeted(via):
    """Return what a run prints before its first command: settings, connection and greeting."""
    text = head(TIMEOUT.encode()) + echo(220) + READY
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


def passive(sign, name):
    """Return a PASV that opened the data connection, then the announcement "-name"/"+name"."""
    way = b"recieve" if sign == "-" else b"send"
    return (exchange("PASV", pasv_ok(b"227 ")) +
            b"Next transfer will %s filename:%s.\r\n" % (way, name.encode()))


def download(name, command, size):
    """Return a whole passive download of size bytes into name by command, up to its 226."""
    return (passive("-", name) + exchange(command, reply(OPEN)) +
            b"Writing to %s..." % name.encode() + marks(size) + DOWNLOAD_DONE + echo(226))


def upload(name, command, size):
    """Return a whole passive upload of size bytes from name by command, up to its 226."""
    return (passive("+", name) + exchange(command, reply(OPEN)) +
            b"Reading from %s..." % name.encode() + marks(size) + UPLOAD_DONE + echo(226))


def bye():
    """Return what a run prints from a QUIT the server accepted to its end."""
    return exchange("QUIT", echo(221)) + tail(0)


def run_client(server, commands, cwd, via="args"):
    """Run the binary in cwd with the commands as arguments or from a !file command file.

    Fails the test on a hang, a signal or output on stderr.
    """
    if via == "file":
        script = Path(cwd) / "script.cmd"
        script.write_text("".join(c + "\n" for c in commands))
        script.chmod(0o600)  # as the documentation tells users: it holds a password
        args = ["!script.cmd"]
    else:
        args = list(commands)
    out, code = run_binary(["127.0.0.1", server.port, TIMEOUT] + args, cwd, bound=HANG_BOUND)
    assert PASSWORD.encode() not in out
    return Run(out, code, server)


@pytest.fixture
def client_dir(tmp_path):
    """The client's working directory: local files are named relative to it (12 chars at most)."""
    return tmp_path
