"""The README's recipes, each a complete script, run as they stand against proftpd with
mod_digest: the upload of a directory (as .part, checked, renamed), the download of a listing
(NLST, then each file, replaced whole), the atomic replace of one file, the check chosen from
FEAT, and the retry-or-person decision from the run report."""

import os
import re
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import ANON_PASSWORD, HANG_BOUND
from common import BIN

TREE = Path(__file__).resolve().parents[2]


def recipes():
    """Return {first comment line after "# Recipe: ": script} of the README's shell blocks."""
    text = (TREE / "README.md").read_text()
    found = {}
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S):
        title = re.match(r"#!/bin/sh\n# Recipe: ([^\n]*)", block)
        if title:
            found[title.group(1)] = block
    return found


RECIPES = recipes()


def recipe(start):
    """Return the script of the recipe whose title starts with `start`."""
    hits = [s for t, s in RECIPES.items() if t.startswith(start)]
    assert len(hits) == 1, "README has %d recipes starting %r" % (len(hits), start)
    return hits[0]


@pytest.fixture
def digest(start_server):
    return start_server("proftpd", modules=["mod_digest"], extra="DigestEngine on\n")


@pytest.fixture
def env(tmp_path, digest):
    """The environment of a recipe: the server, a login file, a local directory, velkftp on
    PATH and the tree's generator."""
    login = tmp_path / "login.cmd"
    login.write_text("USER anonymous\nPASS %s\nCWD pub\n" % ANON_PASSWORD)
    login.chmod(0o600)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(BIN, bin_dir / "velkftp")
    local = tmp_path / "local"
    local.mkdir()
    base = {k: v for k, v in os.environ.items() if not k.startswith("VELKFTP_")}
    return dict(base, HOST="127.0.0.1", PORT=str(digest.port), LOGIN=str(login), DIR=str(local),
                JOBGEN=str(TREE / "examples" / "jobgen.py"),
                PATH=str(bin_dir) + os.pathsep + os.environ["PATH"])


def run(script, env, tmp_path):
    path = tmp_path / "recipe.sh"
    path.write_text(script)
    return subprocess.run(["sh", str(path)], env=env, capture_output=True, timeout=HANG_BOUND)


def test_every_recipe_is_run_here():
    assert sorted(RECIPES) == sorted([
        "nightly upload of a directory, each file as NAME.part, checked, then renamed.",
        "nightly download of a listing: list with NLST, then fetch each file, whole or not at all.",
        "atomic replace of one local file by the server's, checked by its SHA-256.",
        "verify an upload with the best check the server offers (FEAT), XSHA256 or SIZE.",
        "run the job JOB (a command file), then retry later (75) or wake a person (1).",
    ])


@pytest.mark.parametrize("verify", ["xsha256", "size"])
def test_upload_of_a_directory(digest, env, tmp_path, verify):
    local = Path(env["DIR"])
    payloads = {"a.bin": os.urandom(70000), "with space.dat": os.urandom(3000),
                "a-long-file-name.tgz": os.urandom(100)}
    for name, data in payloads.items():
        (local / name).write_bytes(data)
    (local / "sub").mkdir()
    p = run(recipe("nightly upload"), dict(env, VERIFY=verify), tmp_path)
    assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
    assert {f.name: f.read_bytes() for f in digest.work.iterdir()} == payloads
    assert (b"Sending >%s a.bin.part<" % verify.upper().encode()) in p.stdout
    if verify == "xsha256":
        assert b"Sending >HASH with space.dat.part<" in p.stdout


def test_download_of_a_listing(digest, env, tmp_path):
    local = Path(env["DIR"])
    payloads = {"x.bin": os.urandom(50000), "with space.bin": os.urandom(10),
                "longer-than-twelve.dat": os.urandom(4000)}
    for name, data in payloads.items():
        digest.put(name, data)
    (local / "x.bin").write_bytes(b"yesterday")
    p = run(recipe("nightly download"), env, tmp_path)
    assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
    assert {f.name: f.read_bytes() for f in local.iterdir()} == payloads


@pytest.mark.parametrize("there", [True, False], ids=["on the server", "missing"])
def test_atomic_replace(digest, env, tmp_path, there):
    local = Path(env["DIR"])
    new = os.urandom(200000)
    if there:
        digest.put("data.bin", new)
    (local / "data.bin").write_bytes(b"the copy others read")
    p = run(recipe("atomic replace"), env, tmp_path)
    if there:
        assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
        assert (local / "data.bin").read_bytes() == new
    else:
        assert p.returncode == 5  # 550: nothing came, and the copy is as it was
        assert (local / "data.bin").read_bytes() == b"the copy others read"
    assert sorted(f.name for f in local.iterdir()) == ["data.bin"]


def test_verify_chooses_xsha256_where_feat_lists_it(digest, env, tmp_path):
    data = os.urandom(30000)
    (Path(env["DIR"]) / "data.bin").write_bytes(data)
    p = run(recipe("verify an upload"), env, tmp_path)
    assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
    assert b"Sending >XSHA256 data.bin<" in p.stdout
    assert (digest.work / "data.bin").read_bytes() == data


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("job, port, status, said", [
    ("NOOP\n", None, 0, b""),
    ("CWD nosuch\n", None, 1, b"velkftp: reply-refused after 550 "),
    ("NOOP\n", "closed", 75, b""),
], ids=["done", "a 550: a person", "no server: retry"])
def test_retry_or_a_person_from_the_report(env, tmp_path, job, port, status, said):
    (tmp_path / "job.cmd").write_text(job)
    if port == "closed":
        env = dict(env, PORT=str(closed_port()))
    p = run(recipe("run the job JOB"), dict(env, JOB=str(tmp_path / "job.cmd")), tmp_path)
    assert p.returncode == status, p.stderr
    assert p.stderr.startswith(said)


@pytest.mark.parametrize("sig, status, said", [
    ("KILL", 75, b""),
    ("SYS", 1, b"velkftp: ended by SIGSYS (see Exit status)\n"),
], ids=["SIGKILL: retry", "SIGSYS: a person"])
def test_retry_or_a_person_when_a_signal_left_no_end_line(env, tmp_path, sig, status, said):
    # a run that its confinement ended (SIGSYS) or that was killed writes no end line: a
    # stand-in for velkftp leaves the report so, as the recipe reads only the status and it
    killed = tmp_path / "killed"
    killed.mkdir()
    (killed / "velkftp").write_text(
        "#!/bin/sh\nulimit -c 0\n"
        "printf '%%s\\n' '{\"event\":\"start\",\"t\":0.001}' >\"$VELKFTP_REPORT\"\n"
        "kill -%s $$\n" % sig)
    (killed / "velkftp").chmod(0o755)
    (tmp_path / "job.cmd").write_text("NOOP\n")
    env = dict(env, JOB=str(tmp_path / "job.cmd"), PATH=str(killed) + os.pathsep + env["PATH"])
    p = run(recipe("run the job JOB"), env, tmp_path)
    # the shell's own line on the signal ("Killed", "Bad system call"), then the recipe's
    notice, _, rest = p.stderr.partition(b"\n")
    assert (p.returncode, rest) == (status, said), p.stderr
    assert b"velkftp" not in notice


@pytest.mark.parametrize("verify", ["size", "xsha256"])
def test_the_nightly_download_example(digest, env, tmp_path, verify):
    # examples/nightly-download.sh: the listing, then every file, each replaced whole
    dest = Path(env["DIR"])
    payloads = {"x.bin": os.urandom(50000), "with space.bin": os.urandom(10)}
    for name, data in payloads.items():
        digest.put(name, data)
    (dest / "x.bin").write_bytes(b"yesterday")
    log = tmp_path / "log"
    p = subprocess.run(["bash", str(TREE / "examples" / "nightly-download.sh"), "127.0.0.1",
                        str(digest.port)],
                       env=dict(env, DEST=str(dest), CMDFILE=env["LOGIN"], LOG=str(log),
                                VERIFY=verify, VELKFTP=BIN, TIMEOUT="10"),
                       capture_output=True, timeout=HANG_BOUND)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"", b""), log.read_text()
    assert {f.name: f.read_bytes() for f in dest.iterdir()} == payloads
    assert "nightly-download: fetching 2 files into" in log.read_text()


def test_the_nightly_download_example_leaves_the_files_when_it_fails(digest, env, tmp_path):
    dest = Path(env["DIR"])
    (dest / "x.bin").write_bytes(b"yesterday")
    login = tmp_path / "bad.cmd"
    login.write_text("USER anonymous\nPASS %s\nCWD nosuch\n" % ANON_PASSWORD)
    login.chmod(0o600)
    log = tmp_path / "log"
    p = subprocess.run(["bash", str(TREE / "examples" / "nightly-download.sh"), "127.0.0.1",
                        str(digest.port)],
                       env=dict(env, DEST=str(dest), CMDFILE=str(login), LOG=str(log),
                                VELKFTP=BIN, TIMEOUT="10"),
                       capture_output=True, timeout=HANG_BOUND)
    assert p.returncode == 1, log.read_text()
    assert "the listing: exit status 5 (reply-refused), last reply 550" in log.read_text()
    assert [(f.name, f.read_bytes()) for f in dest.iterdir()] == [("x.bin", b"yesterday")]
