"""velkftp --check: the script read as a run reads it and judged, with nothing sent.

Each row is a script holding one finding (or none), as arguments or in command files; the run
gets the port of a listening socket, which must never see a connection. Standard error must
hold exactly the findings, standard output nothing, and the status is 30 for an error, 0 for
warnings alone.
"""

import os

import pytest

from common import LAST_RUN, run_binary
from reportlib import Listener, settings

TYPE = "TYPE I"
NO_TYPE = ("warning: %s is the first transfer and no TYPE came before it: the server's default "
           "type may change the line ends of a binary file")
OPENED = "PASS at %s goes out with no AUTH before it, in a script that asks for PROT P: the " \
         "password would go out in clear text"
REST_DIGITS = ("error: the REST offset is not plain digits (no leading zero, at most 15): the next "
               "transfer would end the run with 13 or 16")
REST_ALONE = ("warning: the REST before this is not directly followed by RETR or STOR, as RFC 959 "
              "asks; some servers drop it")
PIN_HINT = ("velkftp: hint: a pin is sha256// and the base64 of the SHA-256 of the server's public "
            "key, 44 characters, such as sha256//gAh1CfPwFhWWgXmgnXVMywzxe84jH9COpVS6StQJMBU=; "
            "the README shows how to get it")


def case(id, args, lines=(), status=None, files=None, env=None, address="127.0.0.1"):
    """Return one row: the script's arguments after the time-out, the stderr lines expected
    (each after "velkftp: check: " unless it begins "velkftp: "), the status (30 when a line
    is an error, else 0 unless given), command files {name: (bytes, mode)} and settings."""
    if status is None:
        status = 30 if any(": error: " in line for line in lines) else 0
    return pytest.param(args, list(lines), status, files or {}, env or {}, address, id=id)


def where(n):
    return "argument %d" % n


UP = "up"  # a local file of 3 bytes the rows upload

CLEAN = [
    case("login and a download", ["USER u", "PASS p", TYPE, "PASV", "-f", "RETR f", "QUIT"]),
    case("every transfer verb, each after its own PASV or EPSV",
         [TYPE, "EPSV", "+up", "STOR up", "PASV", "+up", "STOU", "PASV", "+up", "APPE up",
          "PASV", "-f", "RETR f", "EPSV", "-l", "LIST", "PASV", "-n", "NLST -a", "PASV", "-m",
          "MLSD"]),
    case("verbs in lower case", ["type i", "pasv", "+up", "stor up", "epsv", "-f", "retr f"]),
    case("resumed upload and download", [TYPE, "PASV", "REST 3", "+up", "STOR up", "PASV",
                                         "REST 1", "-f", "RETR f"]),
    case("REST of 15 digits", [TYPE, "PASV", "REST 123456789012345", "-f", "RETR f"]),
    case("EPSV ALL opens no data connection", [TYPE, "EPSV ALL", "EPSV", "-f", "RETR f"]),
    case("private command file with comments, blank lines and CR LF", ["!job.cmd"],
         files={"job.cmd": (b"# nightly\r\nUSER u\r\nPASS p\r\n\r\nTYPE I\r\nPASV\r\n-f\r\n"
                            b"RETR f\r\nQUIT\r\n", 0o600)}),
    case("owner-only read of a command file with PASS", ["!job.cmd"],
         files={"job.cmd": (b"USER u\nPASS p\n", 0o400)}),
    case("command file that others read, with no PASS", ["!job.cmd"],
         files={"job.cmd": (b"USER anonymous\nNOOP\n", 0o644)}),
    case("AUTH before the login, PROT P", ["AUTH TLS", "USER u", "PASS p", "PBSZ 0", "PROT P",
                                          TYPE, "PASV", "-f", "RETR f"]),
    case("implicit FTPS, PROT P", ["USER u", "PASS p", "PROT P", TYPE, "PASV", "-f", "RETR f"],
         address="ftps://127.0.0.1"),
    case("a name of 12 characters", [TYPE, "PASV", "-abcdefghijkl", "RETR f"]),
    case("a long name with VELKFTP_LONG_NAMES=1", [TYPE, "PASV", "-abcdefghijklm", "RETR f"],
         env={"VELKFTP_LONG_NAMES": "1"}),
    case("a download into a writable directory", [TYPE, "PASV", "-sub/f", "RETR f"]),
    case("no commands at all", []),
]

# Transfer verbs with no PASV or EPSV before them: the run would end with 12.
NO_PASV = [
    case("%s with no PASV" % verb, [TYPE, sign, verb],
         ["%s: error: %s with no PASV or EPSV since the last transfer: the run would end with 12"
          % (where(7), verb.split()[0])])
    for verb, sign in [("STOR up", "+up"), ("STOU", "+up"), ("APPE up", "+up"), ("RETR f", "-f"),
                       ("LIST", "-f"), ("NLST", "-f"), ("MLSD", "-f")]
]

FINDINGS = NO_PASV + [
    case("a second transfer on the first PASV",
         [TYPE, "PASV", "-f", "RETR f", "-g", "RETR g"],
         ["%s: error: RETR with no PASV or EPSV since the last transfer: the run would end with "
          "12" % where(10)]),
    case("RETR with nothing announced", [TYPE, "PASV", "RETR f"],
         ["%s: error: RETR with no +name or -name announcing its local file: the run would end "
          "with 7" % where(7)]),
    case("STOR with nothing announced", [TYPE, "PASV", "STOR f"],
         ["%s: error: STOR with no +name or -name announcing its local file: the run would end "
          "with 7" % where(7)]),
    case("LIST with nothing announced", [TYPE, "PASV", "LIST"],
         ["%s: error: LIST with no +name or -name announcing its local file: the run would end "
          "with 7" % where(7)]),
    case("the announcement used up by the transfer before", [TYPE, "PASV", "-f", "RETR f", "PASV",
                                                            "RETR g"],
         ["%s: error: RETR with no +name or -name announcing its local file: the run would end "
          "with 7" % where(10)]),
    case("STOR after -name", [TYPE, "PASV", "-f", "STOR f"],
         ["%s: error: STOR goes the other way from the announced transfer (-f, %s): the run "
          "would end with 28" % (where(8), where(7))]),
    case("RETR after +name", [TYPE, "PASV", "+up", "RETR up"],
         ["%s: error: RETR goes the other way from the announced transfer (+up, %s): the run "
          "would end with 28" % (where(8), where(7))]),
    case("NLST after +name", [TYPE, "PASV", "+up", "NLST"],
         ["%s: error: NLST goes the other way from the announced transfer (+up, %s): the run "
          "would end with 28" % (where(8), where(7))]),
    case("an announcement no transfer follows", [TYPE, "PASV", "-f"],
         ["end of the script: warning: the announcement -f of %s is followed by no transfer "
          "command" % where(7)]),
    case("an announcement replaced", [TYPE, "PASV", "-a", "+up", "STOR up"],
         ["%s: warning: +up replaces the announcement -a of %s, which no transfer command used"
          % (where(8), where(7))]),
    case("PASV twice", [TYPE, "PASV", "PASV", "-f", "RETR f"],
         ["%s: error: a second PASV or EPSV while the data connection of the one at %s is unused: "
          "the run would end with 8" % (where(7), where(6))]),
    case("PASV then EPSV", [TYPE, "PASV", "-f", "EPSV", "RETR f"],
         ["%s: error: a second PASV or EPSV while the data connection of the one at %s is unused: "
          "the run would end with 8" % (where(8), where(6))]),
    case("upload of a missing file", [TYPE, "PASV", "+nosuch", "STOR x"],
         ["%s: error: the local file nosuch of STOR cannot be read: No such file or directory; "
          "the run would end with 16" % where(8)]),
    case("upload of a directory", [TYPE, "PASV", "+sub", "STOR x"],
         ["%s: error: the local file sub of STOR is a directory: the run would end with 17"
          % where(8)]),
    pytest.param([TYPE, "PASV", "+locked", "STOR x"],
                 ["%s: error: the local file locked of STOR cannot be read: Permission denied; "
                  "the run would end with 16" % where(8)], 30, {"locked": (b"x", 0o000)}, {},
                 "127.0.0.1", id="upload of an unreadable file",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
    case("APPE after a REST", [TYPE, "PASV", "+up", "REST 1", "APPE up"],
         ["%s: warning: APPE after a REST: servers treat it in different ways (pyftpdlib "
          "refuses it); resume with STOR" % where(9)]),
    case("upload shorter than its REST offset", [TYPE, "PASV", "REST 4", "+up", "STOR up"],
         ["%s: error: the local file up holds 3 bytes, fewer than the REST offset 4: the run "
          "would end with 16" % where(9)]),
    case("download into a missing directory", [TYPE, "PASV", "-nodir/f", "RETR f"],
         ["%s: error: the local file nodir/f of RETR cannot be created there: the run would end "
          "with 13" % where(8)]),
    case("download under a file", [TYPE, "PASV", "-up/f", "RETR f"],
         ["%s: error: the local file up/f of RETR cannot be created there: the run would end "
          "with 13" % where(8)]),
    case("a name of 13 characters", [TYPE, "PASV", "-abcdefghijklm", "RETR f"],
         ["%s: error: the local name abcdefghijklm... is longer than 12 characters: the run "
          "would end with 22" % where(7),
          "%s: error: RETR with no +name or -name announcing its local file: the run would end "
          "with 7" % where(8)]),
    case("a name of 4096 characters with VELKFTP_LONG_NAMES=1",
         [TYPE, "PASV", "-" + "a" * 4096, "RETR f"],
         ["%s: error: the local name %s... is longer than 4095 characters: the run would end "
          "with 22" % (where(7), "a" * 40),
          "%s: error: RETR with no +name or -name announcing its local file: the run would end "
          "with 7" % where(8)], env={"VELKFTP_LONG_NAMES": "1"}),
] + [
    case("REST %r" % arg, [TYPE, "PASV", arg, "-f", "RETR f"], ["%s: %s" % (where(7), REST_DIGITS)])
    for arg in ["REST 01", "REST 1a", "REST -1", "REST +1", "REST 1234567890123456", "REST"]
] + [
    case("LIST after REST", [TYPE, "PASV", "REST 1", "-f", "LIST"],
         ["%s: error: LIST after a REST: a listing does not restart, and the run would end with "
          "13" % where(9)]),
    case("MLSD after REST", [TYPE, "PASV", "REST 1", "-f", "MLSD"],
         ["%s: error: MLSD after a REST: a listing does not restart, and the run would end with "
          "13" % where(9)]),
    case("REST followed by another command", [TYPE, "REST 1", "NOOP"],
         ["%s: %s" % (where(7), REST_ALONE)]),
    case("REST before PASV", [TYPE, "REST 1", "PASV", "-f", "RETR f"],
         ["%s: %s" % (where(7), REST_ALONE)]),
    case("no TYPE before the first transfer, warned once",
         ["PASV", "-f", "RETR f", "PASV", "-g", "RETR g"],
         ["%s: %s" % (where(7), NO_TYPE % "RETR")]),
    case("TYPE only after the first transfer", ["PASV", "+up", "STOR up", TYPE],
         ["%s: %s" % (where(7), NO_TYPE % "STOR")]),
    case("AUTH after USER", ["USER u", "AUTH TLS", "PASS p"],
         ["%s: error: AUTH comes after USER or PASS: the login went out in clear text" % where(6)]),
    case("AUTH SSL after PASS", ["USER u", "PASS p", "AUTH SSL"],
         ["%s: error: AUTH comes after USER or PASS: the login went out in clear text" % where(7)]),
    case("PASS in clear before PROT P", ["USER u", "PASS p", "PROT P", TYPE, "PASV", "-f",
                                         "RETR f"],
         ["end of the script: error: " + OPENED % where(6)]),
    case("PASS in clear in a command file before PROT P", ["!job.cmd", "PROT P"],
         ["end of the script: error: " + OPENED % "job.cmd line 2"],
         files={"job.cmd": (b"USER u\nPASS p\n", 0o600)}),
] + [
    case("command file with PASS, mode %o" % mode, ["!job.cmd"],
         ["%s: warning: the command file job.cmd holds a password and others can read it; "
          "chmod 600 it" % where(5)], files={"job.cmd": (b"USER u\nPASS p\n", mode)})
    for mode in (0o644, 0o640, 0o604)
] + [
    case("a missing command file", ["!nosuch.cmd", "NOOP"],
         ["%s: error: the command file nosuch.cmd cannot be opened: No such file or directory; "
          "the run would end with 23" % where(5)]),
    case("a directory as command file", ["!sub"],
         ["%s: error: the command file sub cannot be read: the run would end with 23" % where(5)]),
    case("a line of 129 characters, counted past comments and blank lines", ["!job.cmd", "NOOP"],
         ["job.cmd line 4: error: the line is longer than 128 characters: the run would end "
          "with 23"],
         files={"job.cmd": (b"# a comment\n\nNOOP\n" + b"A" * 129 + b"\nNOOP\n", 0o600)}),
    case("a line of 128 characters", ["!job.cmd"],
         files={"job.cmd": (b"SITE " + b"A" * 123 + b"\n", 0o600)}),
    case("findings in a command file and after it, in order", ["!job.cmd", "RETR h"],
         ["job.cmd line 3: error: a second PASV or EPSV while the data connection of the one at "
          "job.cmd line 2 is unused: the run would end with 8",
          "job.cmd line 5: error: the local file nosuch of STOR cannot be read: No such file or "
          "directory; the run would end with 16",
          "job.cmd line 7: error: RETR with no PASV or EPSV since the last transfer: the run "
          "would end with 12",
          "%s: error: RETR with no PASV or EPSV since the last transfer: the run would end with 12"
          % where(6),
          "%s: error: RETR with no +name or -name announcing its local file: the run would end "
          "with 7" % where(6)],
         files={"job.cmd": (b"TYPE I\nPASV\nEPSV\n+nosuch\nSTOR x\n-g\nRETR g\n", 0o600)}),
    case("an unusable pin", ["NOOP"],
         [PIN_HINT, "the settings: error: VELKFTP_TLS_PIN cannot be used: [garbage] is not "
          "sha256//<base64>: the run would end with 27"], env={"VELKFTP_TLS_PIN": "garbage"}),
    case("a missing client certificate", ["NOOP"],
         ["the settings: error: TLS client certificate [nosuch.pem] cannot be used: No such file "
          "or directory: the run would end with 27"], env={"VELKFTP_TLS_CERT": "nosuch.pem"}),
    case("a client key without a certificate", ["NOOP"],
         ["the settings: error: TLS client key [nosuch.key] cannot be used: no client "
          "certificate is set: the run would end with 27"], env={"VELKFTP_TLS_KEY": "nosuch.key"}),
]


def prepare(cwd, files):
    """Make the row's local files in the run's directory: `up` (3 bytes), the directory `sub`,
    and the row's command files."""
    with open(os.path.join(cwd, UP), "wb") as f:
        f.write(b"abc")
    os.mkdir(os.path.join(cwd, "sub"))
    for name, (content, mode) in files.items():
        path = os.path.join(cwd, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)


@pytest.mark.parametrize("args, lines, status, files, env, address", CLEAN + FINDINGS)
def test_check(velk, args, lines, status, files, env, address):
    prepare(velk.cwd, files)
    listener = Listener()
    try:
        out, code = run_binary(["--check", address, str(listener.port), "5"] + args, velk.cwd,
                               env=settings(**env))
        assert not listener.connected(), "--check connected to the server"
    finally:
        listener.close()
    expected = "".join((line if line.startswith("velkftp: ") else "velkftp: check: " + line) +
                       "\n" for line in lines)
    assert LAST_RUN["stderr"].decode("latin-1") == expected
    assert out == b"", "standard output stays empty"
    assert code == status
    # the check touched no local file: downloads were not created, uploads not changed
    assert sorted(os.listdir(velk.cwd)) == sorted([UP, "sub"] + list(files))


# The port and time-out arguments are read as a run reads them; their warnings are no findings.
def test_check_warns_of_the_numbers_as_a_run_does(velk):
    out, code = run_binary(["--check", "127.0.0.1", "70000", "5s", "NOOP"], velk.cwd,
                           env=settings())
    assert (out, code) == (b"", 0)
    assert LAST_RUN["stderr"] == (
        b"velkftp: warning: the port argument [70000] is not a port number from 1 to 65535; "
        b"using 4464\n"
        b"velkftp: warning: the timeout argument [5s] is not a whole number of seconds from "
        b"-32768 to 32767; using 5\n")


# Too few arguments for a check is the usage, as for a run: never a session with a host
# named --check.
@pytest.mark.parametrize("args", [["--check"], ["--check", "127.0.0.1"],
                                  ["--check", "127.0.0.1", "21"]],
                         ids=["alone", "address", "address and port"])
def test_check_with_too_few_arguments_gives_the_usage(velk, args):
    from test_control import USAGE
    out, code = run_binary(args, velk.cwd, env=settings())
    assert (out, code) == (b"velkftp 1.0 - unattended scripted FTP client\r\n" + USAGE, 1)
    assert LAST_RUN["stderr"] == b""
