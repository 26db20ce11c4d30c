"""The confinement: once connected, a run can read and write only what its script names, and a
system call that a run never makes ends it with SIGSYS. A preloaded shim (sandbox_shim.c, built
here with the system's compiler) makes the tries at the greeting's first read, as a server that
had subverted the client would; with VELKFTP_SANDBOX=0 the same tries succeed, which proves the
shim sees them."""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from common import (BIN, HANG_BOUND, HI, PASV_OK, PROMPT, Fifo, confinement, data, greeted, landlock_abi,
                    marks, sanitized)
from conftest import environment
from fakeftp import (DOWNLOAD_DONE, UPLOAD_DONE, FakeFTP, accept, dclose, drecv, dsend, line,
                     pasv, reply, send, sending, sleep, subst, tail)
from reportlib import read_report
from test_tls import AUTH, Tls, auth, started
from tlscerts import session_certs

pytestmark = pytest.mark.skipif(sanitized(), reason="the sanitizer build runs unconfined "
                                "(its leak check traces the process), and its runtime must "
                                "come before a preloaded library")

HERE = os.path.dirname(os.path.abspath(__file__))
EACCES = "EACCES" if landlock_abi() else "ok"  # a kernel without Landlock confines no file
HINT = (b"velkftp: hint: the run is confined to the local names its script held when it "
        b"connected (a command file that is a FIFO holds none); VELKFTP_SANDBOX=0 lifts the "
        b"confinement\n")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    """Return the path of the shim, compiled for this run."""
    out = str(tmp_path_factory.mktemp("shim") / "sandbox_shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-o", out,
                    os.path.join(HERE, "sandbox_shim.c"), "-ldl"], check=True)
    return out


@pytest.fixture(scope="module")
def tls_certs(tmp_path_factory):
    return session_certs(tmp_path_factory)


@pytest.fixture
def abstract():
    """Return the name of an abstract UNIX socket that listens while the test runs."""
    name = "velkftp-test-%d" % os.getpid()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0" + name)
    s.listen(4)
    yield name
    s.close()


def shimmed(velk, shim, abstract, script, args, tries, sandbox=True, env=None):
    """Run the client with the shim making `tries`; return (stdout, returncode, records, server):
    records are the shim's lines as (name, outcome) pairs."""
    rd, wr = os.pipe()
    server = FakeFTP(script).start()
    settings = {"LD_PRELOAD": shim, "SHIM_FD": str(wr), "SHIM_TRY": ",".join(tries),
                "SHIM_BESIDE": velk.path("up/other.txt"), "SHIM_ABSTRACT": abstract,
                "SHIM_PARENT": str(os.getpid())}
    if not sandbox:
        settings["VELKFTP_SANDBOX"] = "0"
    settings.update(env or {})
    try:
        p = subprocess.run([BIN, "127.0.0.1", str(server.cport), "5"] + args, cwd=velk.cwd,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, pass_fds=(wr,), env=environment(settings),
                           timeout=HANG_BOUND)
    finally:
        os.close(wr)
        server.join()
    with os.fdopen(rd, "rb") as f:
        records = [tuple(l.split(" ", 1)) for l in f.read().decode().splitlines()]
    return p.stdout, p.returncode, records, server


def lay_out(velk):
    """Make an upload source with a file beside it, and a download directory with a file in
    it; return the upload's payload."""
    payload = data(5000, 3)
    os.mkdir(velk.path("up"))
    os.mkdir(velk.path("down"))
    velk.write("up/src.bin", payload)
    velk.write("up/other.txt", b"not named by the script\n")
    velk.write("down/kept.txt", b"not named by the script either\n")
    return payload


SESSION_ARGS = ["PASV", "+up/src.bin", "STOR src.bin", "PASV", "-down/f.bin", "RETR f.bin"]


def session_script(payload):
    """Return the server's side of SESSION_ARGS: an upload, then a download of `payload`."""
    return [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
            send(b"226 done\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(),
            dsend(payload), dclose(), send(b"226 done\r\n")]


def session_console(n):
    """Return the console of SESSION_ARGS moving n bytes each way."""
    return (greeted() + PASV_OK + b"Next transfer will send filename:up/src.bin.\r\n" +
            sending(b"STOR src.bin") + reply(b"150 go") + b"Reading from up/src.bin..." +
            marks(n) + UPLOAD_DONE + reply(b"226 done") + PASV_OK +
            b"Next transfer will recieve filename:down/f.bin.\r\n" + sending(b"RETR f.bin") +
            reply(b"150 go") + b"Writing to down/f.bin..." + marks(n) + DOWNLOAD_DONE +
            reply(b"226 done") + tail(0))


@pytest.mark.parametrize("sandbox", [True, False], ids=["confined", "VELKFTP_SANDBOX=0"])
def test_files_the_script_did_not_name_are_refused_and_the_run_goes_on(velk, shim, abstract,
                                                                       sandbox):
    payload = lay_out(velk)
    beside = ("beside", EACCES if sandbox else "ok")
    out, code, records, server = shimmed(
        velk, shim, abstract, session_script(payload), SESSION_ARGS, ["passwd", "beside"],
        sandbox)
    assert records == [("passwd", "trying"), ("passwd", EACCES if sandbox else "ok"),
                       ("beside", "trying"), beside]
    # nothing else of the run changed: both files moved whole, the console byte for byte
    assert out == subst(session_console(len(payload)), server.values())
    assert code == 0, out
    assert server.error is None
    assert server.uploads == [payload]
    assert velk.read("down/f.bin") == payload


def test_reading_another_file_in_a_download_directory_is_refused(velk, shim, abstract):
    lay_out(velk)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(b"x" * 10),
              dclose(), send(b"226 done\r\n")]
    out, code, records, server = shimmed(
        velk, shim, abstract, script, ["PASV", "-down/f.bin", "RETR f.bin"], ["beside"],
        env={"SHIM_BESIDE": velk.path("down/kept.txt")})
    assert records == [("beside", "trying"), ("beside", EACCES)]
    assert code == 0 and velk.read("down/f.bin") == b"x" * 10


# What ends a confined run: each is tried alone, as the first ends the process.
KILLERS = ["execve", "unix", "bind", "kill", "mmapexec"]


@pytest.mark.parametrize("attempt", KILLERS)
def test_a_call_no_run_makes_ends_the_process_with_sigsys(velk, shim, abstract, attempt):
    report = velk.path("run.jsonl")
    out, code, records, _ = shimmed(velk, shim, abstract, [HI], ["NOOP"], [attempt],
                                    env={"VELKFTP_REPORT": report})
    assert code == -signal.SIGSYS, out
    assert records == [(attempt, "trying")]
    # nothing more was written: not the greeting, not the report's end line
    # (what the console had not flushed when the process ended is lost with it)
    after = out[out.find(b"Connected!\r\n"):]
    assert after and (b"Connected!\r\nWaiting for connect message...\r\n" + PROMPT).startswith(
        after), out
    objects = read_report(report)
    assert [o["event"] for o in objects] == ["start"]
    assert objects[0]["sandbox"] == confinement()


def test_unconfined_the_same_tries_succeed(velk, shim, abstract):
    # execve last: it replaces the process with /bin/true, which ends the run with 0
    out, code, records, _ = shimmed(velk, shim, abstract, [HI], ["NOOP"],
                                    ["passwd", "unix", "bind", "kill", "mmapexec", "execve"],
                                    sandbox=False)
    assert records == [("passwd", "trying"), ("passwd", "ok"), ("unix", "trying"),
                       ("unix", "ok"), ("bind", "trying"), ("bind", "ok"), ("kill", "trying"),
                       ("kill", "ok"), ("mmapexec", "trying"), ("mmapexec", "ok"),
                       ("execve", "trying")]
    assert code == 0


def download_of(payload):
    """Return the server's side of PASV and a RETR of `payload`."""
    return [line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(payload), dclose(),
            send(b"226 done\r\n")]


def test_an_atomic_download_leaves_its_directory_unreadable(velk, shim, abstract):
    # the staged file is opened write-only when no checksum reads it back
    lay_out(velk)
    velk.write("down/f.bin", b"last night's copy")
    out, code, records, server = shimmed(
        velk, shim, abstract, [HI] + download_of(b"y" * 3000), ["PASV", "-down/f.bin",
                                                                 "RETR f.bin"], ["beside"],
        env={"SHIM_BESIDE": velk.path("down/kept.txt"), "VELKFTP_ATOMIC": "1"})
    assert records == [("beside", "trying"), ("beside", EACCES)]
    assert code == 0, out
    assert velk.read("down/f.bin") == b"y" * 3000
    assert sorted(os.listdir(velk.path("down"))) == ["f.bin", "kept.txt"]


@pytest.mark.skipif(not landlock_abi(), reason="the kernel has no Landlock")
def test_a_command_file_that_is_a_fifo_is_read_but_its_names_are_refused(velk):
    # its lines are not known before the run: a download it announces cannot be made, and the
    # confinement fails closed (the classic open would have made f.bin)
    fifo = Fifo(velk.path("c"))
    r = velk.session([HI, fifo.write(b"PASV\n-f.bin\nRETR f.bin\n", last=True), line(), pasv(),
                      line(), send(b"150 go\r\n"), accept()], ["!c"])
    assert r.out.endswith(b"Reading control line...>150 go< Read.\r\nerror creating file f.bin."
                          b"\r\n" + tail(13, data_open=True)), r.out
    assert r.err.endswith(b"\nvelkftp: cannot create f.bin: Permission denied\n" + HINT), r.err
    assert not os.path.exists(velk.path("f.bin"))


@pytest.mark.parametrize("setting,said", [(None, confinement()), ("0", "off"), ("1", confinement())],
                         ids=["unset", "0", "1"])
def test_the_report_says_what_was_applied(velk, setting, said):
    report = velk.path("run.jsonl")
    env = {"VELKFTP_REPORT": report}
    if setting is not None:
        env["VELKFTP_SANDBOX"] = setting
    r = velk.session([HI, line(), send(b"200 ok\r\n")], ["NOOP"], env=env)
    assert r.code == 0
    assert read_report(report)[0]["sandbox"] == said


def test_a_wait_stopped_and_continued_goes_on(velk):
    # SIGSTOP and SIGCONT in the wait for the greeting: the kernel restarts the wait through a
    # call of its own (restart_syscall), which the filter must let through
    server = FakeFTP([sleep(1.5), HI, line(), send(b"200 ok\r\n")]).start()
    p = subprocess.Popen([BIN, "127.0.0.1", str(server.cport), "5", "NOOP"], cwd=velk.cwd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=environment())
    try:
        time.sleep(0.5)
        p.send_signal(signal.SIGSTOP)
        time.sleep(0.3)
        p.send_signal(signal.SIGCONT)
        out, _ = p.communicate(timeout=HANG_BOUND)
    finally:
        p.kill()
        server.join()
    assert p.returncode == 0, (p.returncode, out)
    assert out.endswith(reply(b"200 ok") + tail(0))


@pytest.mark.parametrize("linked", [True, False], ids=["CA in the directory", "no CA"])
def test_a_ca_found_only_in_the_hashed_directory_is_read_at_the_verification(velk, tmp_path,
                                                                              tls_certs, linked):
    # OpenSSL opens SSL_CERT_DIR's HASH.0 when it verifies, after the confinement; Debian's
    # links there lead elsewhere (/usr/share/ca-certificates), as this one does
    store = tmp_path / "store"
    elsewhere = tmp_path / "elsewhere"
    store.mkdir()
    elsewhere.mkdir()
    shutil.copy(tls_certs.ca, elsewhere / "ca.pem")
    if linked:
        h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", tls_certs.ca],
                           capture_output=True, text=True, check=True).stdout.strip()
        os.symlink(elsewhere / "ca.pem", store / (h + ".0"))
    empty = tmp_path / "empty.pem"
    empty.write_bytes(b"")
    t = Tls(velk, tls_certs, str(store))
    r = t.session([HI] + auth(t.context()) + [line(), send(b"200 ok\r\n")], ["AUTH TLS", "NOOP"],
                  env={"SSL_CERT_FILE": str(empty)})
    if linked:
        r.check(greeted() + AUTH + started() + sending(b"NOOP") + reply(b"200 ok") + tail(0), 0)
    else:
        assert r.code == 25, r.out


def test_an_upload_from_standard_input_and_a_download_to_standard_output(velk):
    # /dev/stdin and /dev/stdout lead to pipes here, which Landlock leaves alone, and their
    # names are granted as any other
    payload = data(3000, 9)
    server = FakeFTP([HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
                      send(b"226 done\r\n")] + download_of(b"z" * 1500)).start()
    p = subprocess.run([BIN, "127.0.0.1", str(server.cport), "5", "PASV", "+/dev/stdin",
                        "STOR f.bin", "PASV", "-/dev/stdout", "RETR g.bin"], cwd=velk.cwd,
                       input=payload, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=environment(), timeout=HANG_BOUND)
    server.join()
    assert p.returncode == 0, (p.stdout, p.stderr)
    assert server.uploads == [payload]
    assert b"z" * 1500 in p.stdout


def test_an_upload_of_a_file_the_run_downloaded_first(velk):
    # the file is made after the confinement: its directory is readable for it
    payload = data(2500, 4)
    r = velk.session([HI] + download_of(payload) + [line(), pasv(), line(),
                     send(b"150 go\r\n"), accept(), drecv(), send(b"226 done\r\n")],
                     ["PASV", "-new.bin", "RETR a.bin", "PASV", "+new.bin", "STOR b.bin"])
    assert r.code == 0, r.out
    assert r.uploads == [payload]
