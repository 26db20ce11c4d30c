"""examples/jobgen.py, the generator of command files for many files: the lines it writes for
an upload of a directory (plain, with .part and a rename, each check) and for a download of an
NLST listing; names with spaces; the setting that long names need; every name it refuses, with
its reason, writing nothing; and its command files read by velkftp --check without a finding."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from common import BIN

JOBGEN = Path(__file__).resolve().parents[2] / "examples" / "jobgen.py"


def jobgen(*args, cwd):
    """Run the generator in `cwd`; return (status, stderr)."""
    p = subprocess.run([sys.executable, str(JOBGEN)] + [str(a) for a in args], cwd=cwd,
                       capture_output=True, timeout=30)
    assert p.stdout == b""
    return p.returncode, p.stderr.decode()


def xsha(name):
    """Return the check lines of XSHA256 for `name`: HASH for a name with a blank."""
    if " " in name:
        return ["# XSHA256 takes no name with blanks: HASH instead", "HASH " + name]
    return ["XSHA256 " + name]


def files(tmp_path, names):
    d = tmp_path / "d"
    d.mkdir()
    for n in names:
        (d / n).write_bytes(n.encode() * 3)
    return d


def read(tmp_path, name="out.cmd"):
    return (tmp_path / name).read_bytes().decode().splitlines(), (tmp_path / (name + ".env")).read_text()


@pytest.mark.parametrize("options, each", [
    ([], lambda n: ["PASV", "+" + n, "STOR " + n] + xsha(n)),
    (["--verify", "size"], lambda n: ["PASV", "+" + n, "STOR " + n, "SIZE " + n]),
    (["--verify", "none"], lambda n: ["PASV", "+" + n, "STOR " + n]),
    (["--part"], lambda n: ["PASV", "+" + n, "STOR " + n + ".part"] + xsha(n + ".part") +
     ["RNFR " + n + ".part", "RNTO " + n]),
    (["--part", "--verify", "size"], lambda n: ["PASV", "+" + n, "STOR " + n + ".part",
                                                "SIZE " + n + ".part", "RNFR " + n + ".part",
                                                "RNTO " + n]),
], ids=["xsha256", "size", "none", "part", "part and size"])
def test_an_upload_of_every_regular_file(tmp_path, options, each):
    d = files(tmp_path, ["b.bin", "a b.txt", "c"])
    (d / "sub").mkdir()  # not a regular file: left out
    (d / "sub" / "inner").write_bytes(b"x")
    os.symlink("c", d / "link")  # a link to a regular file is one
    status, err = jobgen("upload", d, "out.cmd", *options, cwd=tmp_path)
    assert (status, err) == (0, "")
    lines, env = read(tmp_path)
    assert lines == ["TYPE I"] + sum((each(n) for n in ["a b.txt", "b.bin", "c", "link"]), [])
    assert env == ""


def test_a_download_of_each_name_of_a_listing(tmp_path):
    (tmp_path / "list.txt").write_bytes(b"a.bin\r\nwith space.dat\r\nlast-without-crlf")
    status, err = jobgen("download", "list.txt", "out.cmd", "--verify", "size", cwd=tmp_path)
    assert (status, err) == (0, "")
    lines, env = read(tmp_path)
    assert lines == ["TYPE I", "PASV", "-a.bin", "RETR a.bin", "SIZE a.bin",
                     "PASV", "-with space.dat", "RETR with space.dat", "SIZE with space.dat",
                     "PASV", "-last-without-crlf", "RETR last-without-crlf",
                     "SIZE last-without-crlf"]
    assert env == "VELKFTP_LONG_NAMES=1\n"  # two names are longer than 12 characters


def test_names_of_12_characters_need_no_setting(tmp_path):
    d = files(tmp_path, ["twelve.chars"])
    assert jobgen("upload", d, "out.cmd", cwd=tmp_path) == (0, "")
    assert read(tmp_path)[1] == ""


REFUSED = [
    ("+plus", "it begins with '+': as a command-file line it would read as an upload "
              "announcement"),
    ("-minus", "it begins with '-': as a command-file line it would read as a download "
               "announcement"),
    ("!bang", "it begins with '!': as a command-file line it would read as a command file"),
    ("#hash", "it begins with '#': as a command-file line it would read as a comment"),
    (" lead", "it begins or ends with a blank: servers differ on whether it is the name's"),
    ("trail ", "it begins or ends with a blank: servers differ on whether it is the name's"),
    ("tab\tname", "it holds a TAB: a server may split the command there (velkftp --check fails "
                  "it)"),
    ("two  blanks", "it holds two blanks in a row: a server may read them as one (velkftp "
                    "--check fails it)"),
    ("Invoice #12.pdf", "it holds a # after a blank, which reads as a comment meant to be left "
                        "out (velkftp --check fails it)"),
    ("cr\rname", "it holds a line break (CR or LF): the server would read two commands"),
    ("lf\nname", "it holds a line break (CR or LF): the server would read two commands"),
]


@pytest.mark.parametrize("name, why", REFUSED, ids=[r[1][:40] + repr(r[0][:6]) for r in REFUSED])
def test_a_name_it_cannot_carry_is_refused_and_nothing_written(tmp_path, name, why):
    d = files(tmp_path, ["good.bin", name])
    (tmp_path / "out.cmd").write_text("the old file\n")
    status, err = jobgen("upload", d, "out.cmd", cwd=tmp_path)
    assert status == 1
    assert err == ("jobgen.py: refused %r: %s\njobgen.py: nothing written: 1 name(s) refused\n"
                   % (name, why))
    assert (tmp_path / "out.cmd").read_text() == "the old file\n"  # never half a new one


@pytest.mark.parametrize("name", ["../etc/passwd", "sub/x", "/abs"])
def test_a_listing_name_with_a_path_is_refused(tmp_path, name):
    (tmp_path / "list.txt").write_bytes(b"ok.bin\r\n" + name.encode() + b"\r\n")
    status, err = jobgen("download", "list.txt", "out.cmd", cwd=tmp_path)
    assert status == 1
    assert "refused %r: it names a path (it holds a /)" % name in err
    assert not (tmp_path / "out.cmd").exists()


def test_a_listing_name_whose_line_velkftp_cannot_read_is_refused(tmp_path):
    # a sign and the longest name make the longest line velkftp reads with VELKFTP_LONG_NAMES=1
    # (4096 characters); "RETR " and a name of 4093 make a longer one
    name = "x" * 4093
    (tmp_path / "list.txt").write_bytes(b"ok.bin\r\n" + name.encode() + b"\r\n")
    status, err = jobgen("download", "list.txt", "out.cmd", cwd=tmp_path)
    assert status == 1
    assert err == ("jobgen.py: refused %r: a command-file line for it would be longer than 4096 "
                   "characters\njobgen.py: nothing written: 1 name(s) refused\n" % name)
    assert not (tmp_path / "out.cmd").exists()


@pytest.mark.parametrize("way, options", [("upload", ["--part"]), ("upload", []),
                                          ("download", [])])
def test_velkftp_check_finds_nothing_in_what_it_writes(tmp_path, way, options):
    # the generated file, after a login and before QUIT, passes velkftp's own check: no error,
    # no warning (the .part pattern included)
    # a name of 125 characters makes lines longer than the classic 128, which velkftp reads
    # with the VELKFTP_LONG_NAMES=1 that OUT.env sets
    longest = "y" * 125
    d = files(tmp_path, ["a b.txt", "long-name-here.bin", longest])
    (tmp_path / "list.txt").write_bytes(b"a b.txt\r\nlong-name-here.bin\r\n" +
                                        longest.encode() + b"\r\n")
    source = d if way == "upload" else tmp_path / "list.txt"
    assert jobgen(way, source, tmp_path / "out.cmd", *options, cwd=tmp_path) == (0, "")
    assert (tmp_path / "out.cmd.env").read_text() == "VELKFTP_LONG_NAMES=1\n"
    (tmp_path / "login.cmd").write_text("USER u\nPASS p\n")
    os.chmod(tmp_path / "login.cmd", 0o600)
    env = dict(os.environ, VELKFTP_LONG_NAMES="1")
    p = subprocess.run([BIN, "--check", "127.0.0.1", "21", "10", "!" + str(tmp_path / "login.cmd"),
                        "!" + str(tmp_path / "out.cmd"), "QUIT"],
                       cwd=d if way == "upload" else tmp_path, capture_output=True, env=env,
                       timeout=30)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"")
