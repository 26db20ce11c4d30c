"""Downloads that replace their file only when whole (VELKFTP_ATOMIC=1): the console as
always; the target replaced only after a whole transfer, with its mode kept (a new one with the
umask's); untouched after a cut download, a refusal, a short one, a signal or SIGKILL, with
nothing left beside it; a resumed download that starts from a copy of the target's first bytes;
two runs at once that never interleave; the report's transfer line saying whether the file was
put in place; a checksum read back through the descriptor that wrote the file."""

import hashlib
import os
import signal
import stat
import subprocess
import threading
import time

import pytest

from common import HI, PASV_OK, data, diag, greeted, marks
from fakeftp import (DOWNLOAD_DONE, accept, dclose, dreset, dsend, line, pasv, reply, send,
                     sending, sleep, tail)
from reportlib import read_report, session, settings
from test_lifecycle import Background, stopped

OLD = b"last night's good copy\n" * 100
NEW = data(200000, 33)
ATOMIC = {"VELKFTP_ATOMIC": "1"}


def typed():
    """Return (steps, console) of TYPE I answered 200."""
    return [line(), send(b"200 ok\r\n")], sending(b"TYPE I") + reply(b"200 ok")


def retr(payload, end=b"226 done", cut=False, name=b"f.bin"):
    """Return (steps, console) of PASV, -name and RETR name, the server sending `payload` and
    then `end` (after a reset of the data connection when `cut`)."""
    tsteps, tout = typed()
    steps = tsteps + [line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(payload),
                      dreset() if cut else dclose(), send(end + b"\r\n")]
    out = (tout + PASV_OK + b"Next transfer will recieve filename:" + name + b".\r\n" +
           sending(b"RETR " + name) + reply(b"150 go") + b"Writing to " + name + b"..." +
           marks(len(payload)))
    return steps, out


def leftovers(velk, *keep):
    """Return the names in the run's directory other than `keep` and the report."""
    return sorted(set(os.listdir(velk.cwd)) - set(keep) - {"r.jsonl", "run.log"})


def run(velk, script, args, env=ATOMIC):
    report = velk.path("r.jsonl")
    r = session(velk, [HI] + script, args, settings(VELKFTP_REPORT=report, **env))
    return r, read_report(report)


def transfers(objects):
    return [o for o in objects if o["event"] == "transfer"]


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o664])
def test_a_whole_download_replaces_the_file_keeping_its_mode(velk, mode):
    velk.write("f.bin", OLD)
    os.chmod(velk.path("f.bin"), mode)
    before = os.stat(velk.path("f.bin")).st_ino
    steps, out = retr(NEW)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"])
    # the console is the classic one
    r.check(greeted() + out + DOWNLOAD_DONE + reply(b"226 done") + tail(0), 0, err=b"")
    assert velk.read("f.bin") == NEW
    st = os.stat(velk.path("f.bin"))
    assert stat.S_IMODE(st.st_mode) == mode
    assert st.st_ino != before  # a new file, put in place
    assert leftovers(velk, "f.bin") == []
    assert [(t["status"], t["placed"]) for t in transfers(objects)] == [(0, True)]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another user's owner needs root")
def test_a_whole_download_replaces_the_file_keeping_its_owner_and_group(velk):
    # a root job replacing a service's file: the service still owns what it reads, as the
    # classic overwrite in place leaves it; the set-group-ID bit survives the change of owner
    velk.write("f.bin", OLD)
    os.chown(velk.path("f.bin"), 65534, 65534)
    os.chmod(velk.path("f.bin"), 0o2640)
    steps, _ = retr(NEW)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"])
    assert r.code == 0, r.out
    assert velk.read("f.bin") == NEW
    st = os.stat(velk.path("f.bin"))
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o2640)
    assert [(t["status"], t["placed"]) for t in transfers(objects)] == [(0, True)]


def test_a_new_file_gets_the_umask_mode(velk):
    old = os.umask(0o027)
    try:
        steps, out = retr(NEW)
        r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"])
    finally:
        os.umask(old)
    assert r.code == 0
    assert stat.S_IMODE(os.stat(velk.path("f.bin")).st_mode) == 0o640
    assert velk.read("f.bin") == NEW
    assert leftovers(velk, "f.bin") == []


# How a download fails: (what the server does, exit status)
FAILURES = [
    pytest.param(dict(end=b"426 Connection closed; transfer aborted.", cut=True), 14,
                 id="cut, 426"),
    pytest.param(dict(end=b"426 Connection closed; transfer aborted."), 5,
                 id="closed, 426"),
    pytest.param(dict(end=b"451 local error"), 5, id="all bytes, then 451"),
    pytest.param(dict(end=b"226 done", cut=True), 14, id="reset, then 226"),
]


@pytest.mark.parametrize("how, status", FAILURES)
@pytest.mark.parametrize("exists", [True, False], ids=["replacing", "new"])
def test_a_failed_download_leaves_the_target_untouched(velk, how, status, exists):
    if exists:
        velk.write("f.bin", OLD)
    steps, out = retr(NEW[:70000], **how)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"])
    assert r.code == status, r.out
    if exists:
        assert velk.read("f.bin") == OLD
        assert leftovers(velk, "f.bin") == []
    else:
        assert leftovers(velk) == []
    assert [(t["status"], t["placed"]) for t in transfers(objects)] == [(status, False)]


def test_a_download_short_of_its_announced_size_leaves_the_target_untouched(velk):
    velk.write("f.bin", OLD)
    tsteps, tout = typed()
    script = tsteps + [line(), pasv(), line(),
                       send(b"150 Opening BINARY mode data connection for f.bin (200000 bytes)"
                            b"\r\n"), accept(), dsend(NEW[:100000]), dclose(),
                       send(b"226 done\r\n")]
    r, objects = run(velk, script, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"])
    assert r.code == 31, r.out
    assert velk.read("f.bin") == OLD
    assert leftovers(velk, "f.bin") == []


def test_without_the_setting_the_file_is_written_in_place(velk):
    # the classic behaviour, which the resume recipe relies on: the cut file keeps what came
    velk.write("f.bin", OLD)
    steps, out = retr(NEW[:70000], end=b"426 aborted", cut=True)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"], env={})
    assert r.code == 14
    assert velk.read("f.bin") == NEW[:70000]
    assert "placed" not in transfers(objects)[0]


def test_another_value_warns_and_writes_in_place(velk):
    velk.write("f.bin", OLD)
    steps, out = retr(NEW[:70000], end=b"426 aborted", cut=True)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                     env={"VELKFTP_ATOMIC": "yes"})
    assert r.err.startswith(diag(b"warning: VELKFTP_ATOMIC [yes] is neither 1 nor 0; downloads "
                                 b"write their file in place"))
    assert velk.read("f.bin") == NEW[:70000]


SERVER_FILE = data(3000, 41)
PARTIAL = SERVER_FILE[:1200] + b"stale tail " * 50


@pytest.mark.parametrize("whole", [True, False], ids=["whole", "cut"])
def test_a_resumed_download_starts_from_a_copy_of_the_first_bytes(velk, whole):
    velk.write("f.bin", PARTIAL)
    os.chmod(velk.path("f.bin"), 0o604)
    tsteps, tout = typed()
    script = tsteps + [line(), pasv(), line(), send(b"350 ok\r\n"), line(), send(b"150 go\r\n"),
                       accept(), dsend(SERVER_FILE[1200:] if whole else SERVER_FILE[1200:2000]),
                       dclose() if whole else dreset(),
                       send(b"226 done\r\n" if whole else b"426 aborted\r\n")]
    r, objects = run(velk, script, ["TYPE I", "PASV", "-f.bin", "REST 1200", "RETR f.bin"])
    if whole:
        assert r.code == 0, r.out
        assert velk.read("f.bin") == SERVER_FILE
        assert stat.S_IMODE(os.stat(velk.path("f.bin")).st_mode) == 0o604
    else:
        assert r.code == 14, r.out
        assert velk.read("f.bin") == PARTIAL  # the stale tail too: nothing was touched
    assert b"Resuming at byte 1200.\r\n" in r.out
    assert leftovers(velk, "f.bin") == []


@pytest.mark.parametrize("local, why", [
    (None, b"No such file or directory"),
    (SERVER_FILE[:1000], b"it holds 1000 bytes, fewer than 1200"),
])
def test_a_resumed_download_that_cannot_start_says_why(velk, local, why):
    if local is not None:
        velk.write("f.bin", local)
    tsteps, tout = typed()
    script = tsteps + [line(), pasv(), line(), send(b"350 ok\r\n"), line(), send(b"150 go\r\n"),
                       accept(), dclose(), send(b"226 done\r\n")]
    r, objects = run(velk, script, ["TYPE I", "PASV", "-f.bin", "REST 1200", "RETR f.bin"])
    assert r.code == 13
    assert b"Cannot resume into f.bin: " + why + b".\r\n" in r.out
    assert leftovers(velk, "f.bin") == ([] if local is None else [])
    if local is not None:
        assert velk.read("f.bin") == local


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_signal_leaves_the_target_untouched_and_nothing_beside_it(velk, sig):
    velk.write("f.bin", OLD)
    tsteps, tout = typed()
    script = tsteps + [line(), pasv(), line(), send(b"150 go\r\n"), accept(),
                       dsend(NEW[:100000]), sleep(5), dsend(NEW[100000:], cut_ok=True)]
    env = settings(**ATOMIC)
    with Background(velk, [HI] + script, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                    env=env) as bg:
        bg.wait_log(b"#1000" * 100)
        time.sleep(0.3)
        bg.proc.send_signal(sig)
        bg.proc.communicate(timeout=10)
        assert bg.proc.returncode == -sig
    assert velk.read("f.bin") == OLD
    assert leftovers(velk, "f.bin") == []


def test_two_runs_at_once_never_interleave(velk):
    # the first run stalls mid-transfer while the second comes and goes: each replaces the file
    # whole, the last to end wins
    first, second = data(150000, 1), data(150000, 2)
    velk.write("f.bin", OLD)
    tsteps, _ = typed()
    slow = tsteps + [line(), pasv(), line(), send(b"150 go\r\n"), accept(),
                     dsend(first[:70000]), sleep(1.5), dsend(first[70000:]), dclose(),
                     send(b"226 done\r\n")]
    fast, _ = retr(second)
    results = {}

    def run_slow():
        results["slow"] = session(velk, [HI] + slow, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                                  settings(**ATOMIC))

    t = threading.Thread(target=run_slow)
    t.start()
    time.sleep(0.5)
    fast_run = session(velk, [HI] + fast, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                       settings(**ATOMIC))
    assert fast_run.code == 0
    assert velk.read("f.bin") == second  # whole, while the first still runs
    t.join()
    assert results["slow"].code == 0
    assert velk.read("f.bin") == first
    assert leftovers(velk, "f.bin") == []


def test_a_link_stays_a_link_and_its_file_is_replaced(velk):
    os.mkdir(velk.path("real"))
    velk.write("real/f.bin", OLD)
    os.symlink("real/f.bin", velk.path("f.bin"))
    steps, out = retr(NEW)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"])
    assert r.code == 0
    assert os.readlink(velk.path("f.bin")) == "real/f.bin"
    assert velk.read("real/f.bin") == NEW
    assert sorted(os.listdir(velk.path("real"))) == ["f.bin"]


def test_a_device_is_written_as_before(velk):
    steps, out = retr(NEW, name=b"/dev/null")
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-/dev/null", "RETR /dev/null"],
                     env=dict(ATOMIC, VELKFTP_LONG_NAMES="1"))
    assert r.code == 0
    assert "placed" not in transfers(objects)[0]


def test_a_checksum_reads_the_file_back_through_its_descriptor(velk):
    # the name is replaced by another file before the check: the check judges what the
    # download wrote
    velk.write("f.bin", OLD)
    steps, out = retr(NEW)

    def swap(server):
        with open(velk.path("other"), "wb") as f:
            f.write(b"not the download")
        os.rename(velk.path("other"), velk.path("f.bin"))

    from fakeftp import call
    script = steps + [line(), call(swap),
                      send(b"250 " + hashlib.sha256(NEW).hexdigest().encode() + b"\r\n")]
    r, objects = run(velk, script, ["TYPE I", "PASV", "-f.bin", "RETR f.bin", "XSHA256 f.bin"])
    assert r.code == 0, r.out
    assert [o["verdict"] for o in objects if o["event"] == "checksum"] == ["match"]


def test_a_listing_is_put_in_place_too(velk):
    velk.write("list.txt", b"yesterday's names\r\n")
    tsteps, tout = typed()
    script = tsteps + [line(), pasv(), line(), send(b"150 go\r\n"), accept(),
                       dsend(b"a\r\nb c\r\n"), dreset(), send(b"426 aborted\r\n")]
    r, objects = run(velk, script, ["TYPE I", "PASV", "-list.txt", "NLST"])
    assert r.code == 14
    assert velk.read("list.txt") == b"yesterday's names\r\n"


# --- a file system without O_TMPFILE: the named file ----------------------------------------

NO_TMPFILE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
/* openat as on a file system without O_TMPFILE (FAT, older NFS): EOPNOTSUPP. */
int openat(int dir, const char *path, int flags, ...) {
    static int (*real)(int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) || (flags & __O_TMPFILE) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (!real)
        real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}
"""


@pytest.fixture(scope="module")
def no_tmpfile(tmp_path_factory):
    """Return the environment settings that make the client's O_TMPFILE fail, as on a file
    system without it."""
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(NO_TMPFILE)
    p = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(d / "shim.so"), str(d / "shim.c"),
                        "-ldl"], capture_output=True)
    assert p.returncode == 0, p.stderr
    # a sanitizer build's runtime then comes second, which it would refuse
    return {"LD_PRELOAD": str(d / "shim.so"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}


def named(velk):
    return [n for n in leftovers(velk, "f.bin") if n.startswith(".velkftp-")]


@pytest.mark.parametrize("whole", [True, False], ids=["whole", "cut"])
def test_without_o_tmpfile_a_named_file_is_used_and_removed(velk, no_tmpfile, whole):
    velk.write("f.bin", OLD)
    steps, out = retr(NEW if whole else NEW[:70000], cut=not whole)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                     env=dict(ATOMIC, **no_tmpfile))
    assert r.code == (0 if whole else 14), r.out
    assert velk.read("f.bin") == (NEW if whole else OLD)
    assert leftovers(velk, "f.bin") == []


@pytest.mark.parametrize("sig, left", [(signal.SIGTERM, 0), (signal.SIGKILL, 1)])
def test_without_o_tmpfile_only_sigkill_leaves_the_named_file(velk, no_tmpfile, sig, left):
    # what the reference says a SIGKILL leaves there: one .velkftp-* file, the target as it was
    velk.write("f.bin", OLD)
    tsteps, tout = typed()
    script = tsteps + [line(), pasv(), line(), send(b"150 go\r\n"), accept(),
                       dsend(NEW[:100000]), sleep(5), dsend(NEW[100000:], cut_ok=True)]
    env = settings(**ATOMIC, **no_tmpfile)
    with Background(velk, [HI] + script, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                    env=env) as bg:
        bg.wait_log(b"#1000" * 100)
        time.sleep(0.3)
        assert len(named(velk)) == 1  # the named file, while the transfer runs
        bg.proc.send_signal(sig)
        bg.proc.communicate(timeout=10)
        assert bg.proc.returncode == -sig
    assert velk.read("f.bin") == OLD
    assert len(named(velk)) == left
    assert len(leftovers(velk, "f.bin")) == left


NO_RENAME = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
/* renameat as on a directory that refuses it at the last moment. */
int renameat(int a, const char *from, int b, const char *to) {
    (void)a; (void)from; (void)b; (void)to;
    errno = EIO;
    return -1;
}
"""


def test_a_download_that_cannot_be_put_in_place_ends_with_15(velk, tmp_path_factory):
    d = tmp_path_factory.mktemp("norename")
    (d / "norename.c").write_text(NO_RENAME)
    shim = d / "norename.so"
    p = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(d / "norename.c")],
                       capture_output=True)
    assert p.returncode == 0, p.stderr
    velk.write("f.bin", OLD)
    steps, out = retr(NEW)
    r, objects = run(velk, steps, ["TYPE I", "PASV", "-f.bin", "RETR f.bin"],
                     env=dict(ATOMIC, LD_PRELOAD=str(shim), ASAN_OPTIONS=os.environ.get(
                         "ASAN_OPTIONS", "") + ":verify_asan_link_order=0"))
    r.check(greeted() + out + DOWNLOAD_DONE + reply(b"226 done") +
            b"error writing to local datafile\r\n" + tail(15), 15,
            err=diag(b"cannot put f.bin in place: Input/output error; the file is as it was"))
    assert velk.read("f.bin") == OLD
    assert leftovers(velk, "f.bin") == []  # the name it was linked under is gone too
    assert [(t["status"], t["placed"]) for t in transfers(objects)] == [(15, False)]
