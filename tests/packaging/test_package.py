"""The Debian package as an administrator gets it: unpacked into a scratch root (dpkg -x), its
files where Debian puts them and equal to the tree's, its binary hardened and run against vsftpd
on loopback through the shipped example scripts (over FTPS too, which loads the OpenSSL the
package depends on), and its systemd examples checked by systemd-analyze against the installed
binary and manual page.

VELKFTP_DEB names the package (make package-test builds it and sets it).
"""

import gzip
import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

TREE = Path(__file__).resolve().parents[2]
DEB = os.environ.get("VELKFTP_DEB")


def load_servers():
    """Return the real-server tests' conftest (vsftpd on loopback, a test account, a test CA)
    as a module of its own name, so that it is the same whichever conftest pytest loaded last."""
    where = importlib.util.spec_from_file_location("servers_conftest",
                                                   TREE / "tests" / "servers" / "conftest.py")
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


servers = load_servers()
# The fixtures this file uses, found by pytest under these names.
local_user = servers.local_user
start_server = servers.start_server
start_ftps = servers.start_ftps
certs = servers.certs
tls_client = servers.tls_client


def run(argv, **kw):
    """Run argv; return its CompletedProcess with text output."""
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The scratch root the package is unpacked into."""
    if not DEB or not Path(DEB).is_file():
        pytest.fail("VELKFTP_DEB=%r names no package; `make package-test` builds one" % DEB)
    top = tmp_path_factory.mktemp("root")
    p = run(["dpkg", "-x", DEB, top])
    assert p.returncode == 0, p.stderr
    return top


def field(name):
    """Return a control field of the package."""
    p = run(["dpkg-deb", "-f", DEB, name])
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


def tree_version():
    """Return the version that CMakeLists.txt gives the project."""
    found = re.search(r"project\(velkftp VERSION ([0-9.]+)", (TREE / "CMakeLists.txt").read_text())
    assert found, "no project(velkftp VERSION ...) in CMakeLists.txt"
    return found.group(1)


# --- the files --------------------------------------------------------------------------------

DOC = Path("usr/share/doc/velkftp")


def shipped_examples():
    """Return every file under the tree's examples/, as (path in the tree, path installed)."""
    files = sorted(p for p in (TREE / "examples").rglob("*") if p.is_file())
    assert files, "no examples in the tree"
    return [(p, DOC / "examples" / p.relative_to(TREE / "examples")) for p in files]


# Files installed as they are in the tree: each example and the table of exit statuses.
COPIES = shipped_examples() + [(TREE / "share" / "exit-statuses.tsv",
                                Path("usr/share/velkftp/exit-statuses.tsv"))]


@pytest.mark.parametrize("source,installed", COPIES, ids=[str(c[1]) for c in COPIES])
def test_file_installed_as_in_tree(root, source, installed):
    assert (root / installed).read_bytes() == source.read_bytes()


# Files that Debian's tools make from the tree: (installed path, what it must hold).
MADE = [
    ("usr/share/man/man1/velkftp.1.gz", (TREE / "velkftp.1").read_bytes()),
    (str(DOC / "changelog.gz"), (TREE / "debian" / "changelog").read_bytes()),
]


@pytest.mark.parametrize("installed,content", MADE, ids=[m[0] for m in MADE])
def test_compressed_file_installed(root, installed, content):
    assert gzip.decompress((root / installed).read_bytes()) == content


def test_copyright_file(root):
    assert (root / DOC / "copyright").read_bytes() == (TREE / "debian" / "copyright").read_bytes()


def test_binary_runs_and_tells_its_version(root):
    binary = root / "usr/bin/velkftp"
    assert os.access(binary, os.X_OK)
    p = run([binary, "--version"])
    assert p.returncode == 0 and tree_version() in p.stdout, (p.returncode, p.stdout)


def test_control_fields():
    assert field("Package") == "velkftp"
    assert field("Version") == tree_version()


def test_depends_on_the_openssl_that_is_loaded():
    # The binary loads libssl.so.3 at run time without linking it: the package must name the
    # package that holds it here, which dpkg-shlibdeps cannot see by itself.
    owner = run(["dpkg-query", "-S", "*/libssl.so.3"])
    assert owner.returncode == 0, owner.stderr
    holder = owner.stdout.split(":")[0]
    depends = [d.split()[0] for d in field("Depends").split(", ")]
    assert holder in depends, (holder, depends)


def test_depends_on_libseccomp():
    # the confinement's seccomp filter: linked, so dpkg-shlibdeps names its package
    depends = [d.split()[0] for d in field("Depends").split(", ")]
    assert "libseccomp2" in depends, depends


# What readelf shows of a binary built with Debian's hardening flags: a position-independent
# executable, relocations read-only and bound at start, the stack protector and fortified calls.
HARDENING = [
    ("pie", ["-h"], r"Type:\s+DYN"),
    ("relro", ["-l"], r"GNU_RELRO"),
    ("bindnow", ["-d"], r"\(FLAGS(_1)?\).*\bNOW\b"),
    ("stack-protector", ["--dyn-syms", "-W"], r"\b__stack_chk_fail\b"),
    ("fortify", ["--dyn-syms", "-W"], r"\b__\w+_chk\b"),
    ("libc-only", ["-d"], r"NEEDED.*\[libc\.so\.6\]"),
]


@pytest.mark.parametrize("what,flags,pattern", HARDENING, ids=[h[0] for h in HARDENING])
def test_binary_hardened(root, what, flags, pattern):
    p = run(["readelf"] + flags + [root / "usr/bin/velkftp"])
    assert p.returncode == 0, p.stderr
    assert re.search(pattern, p.stdout), "%s: no %r in readelf %s" % (what, pattern, flags)


def test_openssl_not_linked(root):
    p = run(["readelf", "-d", root / "usr/bin/velkftp"])
    assert "libssl" not in p.stdout and "libcrypto" not in p.stdout, p.stdout


# --- the binary at work, through the shipped example scripts -----------------------------------

# (example script, server kind): the plain and the FTPS nightly upload.
UPLOADS = [("nightly-upload", "plain"), ("ftps-nightly-upload", "ftps")]


def command_file(example, directory):
    """Return the example's command file made to log in as the test account into the work
    directory, with mode 600 as the example script demands."""
    lines = []
    for line in example.read_text().splitlines():
        word = line.split(" ", 1)[0]
        lines.append({"USER": "USER " + servers.USER, "PASS": "PASS " + servers.PASSWORD,
                      "CWD": "CWD pub"}.get(word, line))
    path = directory / example.name
    path.write_text("".join(line + "\n" for line in lines))
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("script,kind", UPLOADS, ids=[u[0] for u in UPLOADS])
def test_example_uploads_with_installed_binary(root, request, tmp_path, script, kind):
    if kind == "ftps":
        server = request.getfixturevalue("start_ftps")("vsftpd")
    else:
        server = request.getfixturevalue("start_server")("vsftpd")
    examples = root / DOC / "examples"
    spool = tmp_path / "spool"
    spool.mkdir()
    payload = os.urandom(300000)
    (spool / "backup.tgz").write_bytes(payload)
    log = tmp_path / "log"
    env = dict(os.environ, SPOOL=str(spool), LOG=str(log), TIMEOUT=servers.TIMEOUT,
               VELKFTP=str(root / "usr/bin/velkftp"),
               CMDFILE=str(command_file(examples / (script + ".cmd"), tmp_path)))
    p = run(["bash", examples / (script + ".sh"), "127.0.0.1", server.port], env=env,
            timeout=servers.HANG_BOUND)
    transcript = log.read_text() if log.exists() else ""
    assert servers.PASSWORD not in transcript
    assert p.returncode == 0, transcript
    assert (server.work / "backup.tgz").read_bytes() == payload
    if kind == "ftps":
        assert "TLS negotiation" not in transcript and "PROT P" in transcript, transcript


# --- the systemd examples ------------------------------------------------------------------------

UNITS = ["velkftp-nightly.service", "velkftp-nightly.timer"]


def test_systemd_units_verify(root):
    # The units as the README installs them, checked against the packaged binary (ExecStart=)
    # and manual page (Documentation=); the system's own units give the targets they name.
    tool = shutil.which("systemd-analyze")
    assert tool, "systemd-analyze is not installed (Debian package systemd)"
    units = root / "etc/systemd/system"
    units.mkdir(parents=True, exist_ok=True)
    for unit in UNITS:
        shutil.copy(root / DOC / "examples/systemd" / unit, units / unit)
    system = root / "usr/lib/systemd/system"
    if not system.exists():
        shutil.copytree("/usr/lib/systemd/system", system, symlinks=True)
    p = run([tool, "verify", "--root=%s" % root] + ["/etc/systemd/system/" + u for u in UNITS],
            env=dict(os.environ, MANPATH=str(root / "usr/share/man")))
    assert (p.returncode, p.stdout + p.stderr) == (0, "")
