"""The verdict on a transfer against real servers: a download cut by the server's death is never
recorded as whole, and the reply a server gives after a failed upload reaches standard error and
the run report.

The servers send slowly (vsftpd's anon_max_rate, pyftpdlib's ThrottledDTPHandler), so that the
kill falls inside the transfer. vsftpd announces "(N bytes)" in its 150, so its cut download
fails with 31; pyftpdlib announces no size, and the run ends with 4, the transfer line with it.
"""

import json
import os
import re
import signal
import subprocess
import time

import pytest

import conftest
from common import BIN, HANG_BOUND
from conftest import (PYFTPD_MAIN, TIMEOUT, Server, login, make_root, remove_root,
                      start_pyftpdlib, start_vsftpd, stop)

SIZE = 4_000_000
RATE = 400_000  # bytes a second: the transfer lasts ten seconds
WHOLE = os.urandom(SIZE)

PYFTPD_SLOW_MAIN = PYFTPD_MAIN.replace(
    "FTPHandler.authorizer = auth",
    "from pyftpdlib.handlers import ThrottledDTPHandler\n"
    "ThrottledDTPHandler.write_limit = %d\n"
    "FTPHandler.dtp_handler = ThrottledDTPHandler\n"
    "FTPHandler.authorizer = auth" % RATE)
SLOW_VSFTPD = "anon_max_rate=%d\nlocal_max_rate=%d\n" % (RATE, RATE)


@pytest.fixture
def slow_server(request):
    """Return start(kind, slow=True): a server of kind "vsftpd", "vsftpd FTPS" or "pyftpdlib"
    that sends RATE bytes a second (slow) or at once, as (process, Server); every one started
    stops at the end."""
    running = []

    def start(kind, slow=True):
        root = make_root()
        if kind == "pyftpdlib":
            proc, port = start_pyftpdlib(root, PYFTPD_SLOW_MAIN)
        else:
            reason = request.getfixturevalue("local_user")
            if reason is not None:
                remove_root(root)
                pytest.skip("vsftpd: " + reason)
            extra = SLOW_VSFTPD if slow else ""
            if kind == "vsftpd FTPS":
                certs = request.getfixturevalue("certs")
                request.getfixturevalue("tls_client")
                extra += conftest.VSFTPD_TLS_CONF.format(data="YES", implicit="NO",
                                                         cert=certs.server_cert,
                                                         key=certs.server_key)
            proc, port = start_vsftpd(root, extra)
        if proc is None:
            remove_root(root)
            pytest.skip(port)
        running.append((proc, root))
        return proc, Server(kind, port, root, {125, 150})

    try:
        yield start
    finally:
        for proc, root in running:
            stop(proc)
            remove_root(root)


def read_report(path):
    """Return the objects of the run report at path."""
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def run_in_background(server, commands, cwd, env):
    """Start the client against server with commands; return its process."""
    return subprocess.Popen([BIN, "127.0.0.1", str(server.port), TIMEOUT] + commands, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)


def family_of(pid):
    """Return pid and every process below it (vsftpd makes each session a session leader of its
    own, out of the listener's process group)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def kill_server(proc):
    """Kill the server and its sessions at once, as a crash would: the kernel ends their
    connections."""
    for pid in family_of(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_for_bytes(path, n, proc):
    """Wait until the file at path holds n bytes or more while proc runs."""
    deadline = time.monotonic() + HANG_BOUND
    while not (path.exists() and path.stat().st_size >= n):
        assert proc.poll() is None, "the client ended early: %r" % (proc.communicate(),)
        assert time.monotonic() < deadline, "no %d bytes in %s" % (n, path)
        time.sleep(0.02)


# The kind of server, the remote name, the status of the run and of its transfer, and the
# console's end after the transfer's lines (M the bytes that came).
KILLED = [
    pytest.param("vsftpd", "big", 31, rb"Received (\d+) of the 4000000 bytes that the server "
                 rb"announced\.\r\n", id="vsftpd: 31"),
    pytest.param("vsftpd FTPS", "big", 31, rb"Received (\d+) of the 4000000 bytes that the "
                 rb"server announced\.\r\n", id="vsftpd FTPS: 31"),
    # the 150 line is longer than 79 bytes: its size comes after where the classic line ends
    pytest.param("vsftpd", "backup-2027-01-03-nightly.tar.gz", 31, rb"Received (\d+) of the "
                 rb"4000000 bytes that the server announced\.\r\n",
                 id="vsftpd, a long remote name: 31"),
    pytest.param("pyftpdlib", "big", 4, rb"()", id="pyftpdlib, no size announced: 4"),
]


@pytest.mark.parametrize("kind, remote, status, shown", KILLED)
def test_download_cut_by_the_servers_death_is_not_whole(slow_server, tmp_path, kind, remote,
                                                        status, shown):
    proc, server = slow_server(kind)
    server.put(remote, WHOLE)
    report = tmp_path / "run.jsonl"
    env = dict(os.environ, VELKFTP_REPORT=str(report))
    tls = ["AUTH TLS", "PBSZ 0", "PROT P"] if kind == "vsftpd FTPS" else []
    client = run_in_background(server, tls + login("anonymous") + ["TYPE I", "PASV", "-big",
                                                                    "RETR " + remote,
                                                                    "QUIT"],
                               tmp_path, env)
    wait_for_bytes(tmp_path / "big", 400_000, client)
    kill_server(proc)
    out, err = client.communicate(timeout=HANG_BOUND)
    assert client.returncode == status, out[-600:]
    got = (tmp_path / "big").read_bytes()
    assert 400_000 <= len(got) < SIZE and got == WHOLE[:len(got)]
    # the transfer's lines as ever, the control connection found gone, then the verdict
    end = re.search(rb"Download done\. Closing data socket\.\r\nReading control line\.\.\.>"
                    rb"< (?:line too short|error on read:-?\d+)\r\n" + shown +
                    rb"\r\nShutting down control connection\.\.\.Done\r\n"
                    rb"Exiting with errorlevel %d\.\r\n\Z" % status, out)
    assert end, out[-600:]
    if status == 31:
        assert int(end.group(1)) == len(got)
        assert err == (b"velkftp: big: the data connection brought %d bytes where the server "
                       b"announced 4000000: the download is cut short\n" % len(got))
    objects = read_report(report)
    transfer = [o for o in objects if o["event"] == "transfer"]
    assert [(t["bytes"], t["status"], t["code"]) for t in transfer] == [(len(got), status, None)]
    assert (objects[-1]["status"], objects[-1]["class"]) == (status, "retry")
    assert objects[-1]["reply"] == 227  # the last final reply: the PASV's, never the 150


def test_upload_into_a_full_disk_names_the_servers_reply(slow_server, tmp_path):
    proc, server = slow_server("vsftpd", slow=False)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=5m,mode=0777", "tmpfs",
                        str(server.work)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip("no tmpfs can be mounted here: %s" % e)
    try:
        (tmp_path / "up").write_bytes(os.urandom(8_000_000))
        report = tmp_path / "run.jsonl"
        env = dict(os.environ, VELKFTP_REPORT=str(report))
        client = run_in_background(server, login("anonymous") + ["TYPE I", "PASV", "+up",
                                                                 "STOR up", "QUIT"],
                                   tmp_path, env)
        out, err = client.communicate(timeout=HANG_BOUND)
    finally:
        subprocess.run(["umount", "-l", str(server.work)], capture_output=True)
    assert client.returncode in (18, 19), out[-600:]
    status = client.returncode
    # standard output ends as it always did; the server's reason goes to standard error
    assert out.endswith(b"Upload done. Closing data socket.\r\n\r\n"
                        b"Shutting down control connection...Done\r\n"
                        b"Exiting with errorlevel %d.\r\n" % status), out[-600:]
    assert err == b"velkftp: the server's reply: 451 Failure writing to local file.\n"
    objects = read_report(report)
    transfer = [o for o in objects if o["event"] == "transfer"]
    assert [(t["status"], t["code"]) for t in transfer] == [(status, 451)]
    assert {k: objects[-1][k] for k in ("status", "class", "reply", "text", "command")} == {
        "status": status, "class": "retry", "reply": 451,
        "text": "451 Failure writing to local file.", "command": "STOR up"}
