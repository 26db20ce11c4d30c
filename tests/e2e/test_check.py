"""velkftp --check: the script read and judged by the run's own code, with nothing sent.

Each row is a script holding one finding (or none), as arguments or in command files; the check
gets the port of a listening socket, which must never see a connection. Standard error must
hold exactly the findings, standard output nothing, and the status is 30 for an error, 0 for
warnings alone. Then the same script runs for real against a server that takes every command a
server of RFC 959 takes (Accepting below): it must end with the status that the check's first
"the run would end with N" names, or 0 when the check named none.
"""

import os
import re
import shutil
import socket
import tempfile
import threading

import pytest

from common import LAST_RUN, run_binary
from reportlib import Listener, settings

TYPE = "TYPE I"
NO_TYPE = ('warning: %s goes out with no TYPE command sent in this run: the server\'s default '
           'type, usually ASCII, may change the line ends of a binary file; send "TYPE I" first')
OPENED = "PASS at %s goes out with no AUTH before it, in a script that asks for PROT P: the " \
         "password would go out in clear text"
UNKNOWN_REST = ("error: Cannot resume into f: the server took a REST whose offset is not plain "
                "digits: the run would end with 13")
REST_ALONE = ("warning: the REST before this is not directly followed by RETR or STOR, as RFC 959 "
              "asks; some servers drop it")
PIN_HINT = ("hint: a pin is sha256// and the base64 of the SHA-256 of the server's public key, 44 "
            "characters, such as sha256//gAh1CfPwFhWWgXmgnXVMywzxe84jH9COpVS6StQJMBU=; "
            "velkftp(1) shows how to get it")
NO_DATA = "error: No data channel open yet. Use PASV first: the run would end with 12"
NO_DIRECTION = "error: Copy direction and filename not specified: the run would end with 7"
SECOND_DATA = "error: Bad state, data socket already open: the run would end with 8"
NAME_HINT = ("hint: local file names are limited to 12 characters; VELKFTP_LONG_NAMES=1 lets them "
             "be as long as a path may be")
NOT_COMMENT = ("error: '#' starts a comment only as the first character of a command-file line: "
               "this goes to the server, which refuses it; the run would end with 5")
CLEAR_LOGIN = "warning: AUTH comes after USER or PASS: the login went out in clear text"


def wrong(verb, sign, name):
    return ("error: Transfer command %s goes the other way from the announced transfer (%s%s): "
            "the run would end with 28" % (verb, sign, name))


def uncreatable(name, reason):
    return ("error: error creating file %s (cannot create %s: %s): the run would end with 13"
            % (name, name, reason))


def unresumable(name, reason):
    return "error: Cannot resume into %s: %s: the run would end with 13" % (name, reason)


def slip(kind, command):
    """Return the finding of the blanks of `command` (as shown) that a server reads otherwise."""
    return "error: [%s] %s" % (command, {
        "leading": "begins with a blank: some servers refuse it, others skip the blank",
        "trailing": "ends with a blank: the server keeps it in the argument, a file's name too",
        "double": "has more than one blank between words: the server keeps the others in the "
                  "argument, a file's name too",
        "tab": "has a TAB between words: some servers split on it, others keep it in the verb "
               "or the argument",
        "verb tab": "has a TAB after its verb: a server that splits at spaces alone refuses it, "
                    "and the run would end with 5",
        "comment": "has a '#' after a blank: it is no comment on the wire, the server reads it",
    }[kind])


def case(id, args, lines=(), status=None, files=None, env=None, address="127.0.0.1", run=None):
    """Return one row: the script's arguments after the time-out, the stderr lines expected
    (each after "velkftp: check: " unless it begins "velkftp: "), the status (30 when a line
    is an error, else 0 unless given), command files {name: (bytes or a size, mode)},
    settings, the address, and the status the real run ends with when no finding names one
    (default 0)."""
    if status is None:
        status = 30 if any(": error: " in line for line in lines) else 0
    return pytest.param(args, list(lines), status, files or {}, env or {}, address, run or 0,
                        id=id)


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
                                         "REST 1", "-up", "RETR f"]),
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
    case("a command-file line of a sign and a long name with VELKFTP_LONG_NAMES=1",
         ["!job.cmd"], env={"VELKFTP_LONG_NAMES": "1"},
         files={"job.cmd": (b"TYPE I\nPASV\n-sub/" + b"d" * 138 + b"\nRETR f\n", 0o600)}),
    case("a '#' inside a word", ["SITE a#b"]),
    # verbs the check knows that the server here does not: it refuses them
    case("HASH and an X-command", ["HASH f", "XSHA256 f"], run=5),
    case("MD5, a checksum the run judges", ["MD5 f"], run=5),
    case("no commands at all", []),
]

# Transfer verbs with no PASV or EPSV before them: an upload is refused before it goes (12), a
# download goes and the server refuses it (5).
NO_PASV = [
    case("%s with no PASV" % verb, [TYPE, sign, verb], ["%s: %s" % (where(7), NO_DATA)])
    for verb, sign in [("STOR up", "+up"), ("STOU", "+up"), ("APPE up", "+up")]
] + [
    case("%s with no PASV" % verb, [TYPE, "-f", verb],
         ["%s: error: No data channel open yet. Use PASV first: the server refuses %s (425): "
          "the run would end with 5" % (where(7), verb.split()[0])])
    for verb in ["RETR f", "LIST", "NLST", "MLSD"]
]

FINDINGS = NO_PASV + [
    case("a second transfer on the first PASV",
         [TYPE, "PASV", "-f", "RETR f", "-g", "RETR g"],
         ["%s: error: No data channel open yet. Use PASV first: the server refuses RETR (425): "
          "the run would end with 5" % where(10)]),
    case("RETR with nothing announced", [TYPE, "PASV", "RETR f"],
         ["%s: %s" % (where(7), NO_DIRECTION)]),
    case("STOR with nothing announced", [TYPE, "PASV", "STOR f"],
         ["%s: %s" % (where(7), NO_DIRECTION)]),
    case("LIST with nothing announced", [TYPE, "PASV", "LIST"],
         ["%s: %s" % (where(7), NO_DIRECTION)]),
    case("the announcement used up by the transfer before", [TYPE, "PASV", "-f", "RETR f", "PASV",
                                                            "RETR g"],
         ["%s: %s" % (where(10), NO_DIRECTION)]),
    case("STOR after -name", [TYPE, "PASV", "-f", "STOR f"],
         ["%s: %s" % (where(8), wrong("STOR", "-", "f"))]),
    case("RETR after +name", [TYPE, "PASV", "+up", "RETR up"],
         ["%s: %s" % (where(8), wrong("RETR", "+", "up"))]),
    case("NLST after +name", [TYPE, "PASV", "+up", "NLST"],
         ["%s: %s" % (where(8), wrong("NLST", "+", "up"))]),
    case("an announcement no transfer follows", [TYPE, "PASV", "-f"],
         ["end of the script: warning: the announcement -f of %s is followed by no transfer "
          "command" % where(7)]),
    case("an announcement replaced", [TYPE, "PASV", "-a", "+up", "STOR up"],
         ["%s: warning: +up replaces the announcement -a of %s, which no transfer command used"
          % (where(8), where(7))]),
    case("PASV twice", [TYPE, "PASV", "PASV", "-f", "RETR f"], ["%s: %s" % (where(7), SECOND_DATA)]),
    case("PASV then EPSV", [TYPE, "PASV", "-f", "EPSV", "RETR f"],
         ["%s: %s" % (where(8), SECOND_DATA)]),
    case("upload of a missing file", [TYPE, "PASV", "+nosuch", "STOR x"],
         ["%s: error: error opening file nosuch (cannot open nosuch: No such file or directory): "
          "the run would end with 16" % where(8)]),
    case("upload of a directory", [TYPE, "PASV", "+sub", "STOR x"],
         ["%s: error: error reading from local datafile (cannot read sub: Is a directory): the "
          "run would end with 17" % where(8)]),
    pytest.param([TYPE, "PASV", "+locked", "STOR x"],
                 ["%s: error: error opening file locked (cannot open locked: Permission denied): "
                  "the run would end with 16" % where(8)], 30, {"locked": (b"x", 0o000)}, {},
                 "127.0.0.1", 0, id="upload of an unreadable file",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
    case("APPE after a REST", [TYPE, "PASV", "+up", "REST 1", "APPE up"],
         ["%s: warning: APPE after a REST: servers treat it in different ways (pyftpdlib "
          "refuses it); resume with STOR" % where(9)]),
    case("REST of 15 digits, read as an offset", [TYPE, "PASV", "REST 123456789012345", "+up",
                                                  "STOR up"],
         ["%s: error: Cannot resume from up: it holds 3 bytes, fewer than 123456789012345: the "
          "run would end with 16" % where(9)]),
    case("upload shorter than its REST offset", [TYPE, "PASV", "REST 4", "+up", "STOR up"],
         ["%s: error: Cannot resume from up: it holds 3 bytes, fewer than 4: the run would end "
          "with 16" % where(9)]),
    case("download into a missing directory", [TYPE, "PASV", "-nodir/f", "RETR f"],
         ["%s: %s" % (where(8), uncreatable("nodir/f", "No such file or directory"))]),
    case("download under a file", [TYPE, "PASV", "-up/f", "RETR f"],
         ["%s: %s" % (where(8), uncreatable("up/f", "Not a directory"))]),
    # the misses of the old check: each ends the run
    case("download into an empty name", [TYPE, "PASV", "-", "RETR f"],
         ["%s: %s" % (where(8), uncreatable("", "No such file or directory"))]),
    case("download into a directory", [TYPE, "PASV", "-sub", "RETR f"],
         ["%s: %s" % (where(8), uncreatable("sub", "Is a directory"))]),
    case("download into dir/", [TYPE, "PASV", "-sub/", "LIST"],
         ["%s: %s" % (where(8), uncreatable("sub/", "Is a directory"))]),
    case("download into a name ending in / that does not exist", [TYPE, "PASV", "-new/", "NLST"],
         ["%s: %s" % (where(8), uncreatable("new/", "Is a directory"))]),
    case("resumed download of a missing file", [TYPE, "PASV", "REST 1", "-nosuch", "RETR f"],
         ["%s: %s" % (where(9), unresumable("nosuch", "No such file or directory"))]),
    case("resumed download shorter than the offset", [TYPE, "PASV", "REST 4", "-up", "RETR f"],
         ["%s: %s" % (where(9), unresumable("up", "it holds 3 bytes, fewer than 4"))]),
    case("resumed download into a directory", [TYPE, "PASV", "REST 1", "-sub", "RETR f"],
         ["%s: %s" % (where(9), unresumable("sub", "not a regular file"))]),
    case("a ! line inside a command file", ["!job.cmd"],
         ["job.cmd line 2: error: a command file names no other command file: the line goes to "
          "the server, which refuses it; the run would end with 5"],
         files={"job.cmd": (b"NOOP\n!other.cmd\n", 0o600), "other.cmd": (b"NOOP\n", 0o600)}),
    case("# as a command-line argument", ["# nightly", "NOOP"],
         ["%s: %s" % (where(5), NOT_COMMENT)]),
    case("an indented comment in a command file", ["!job.cmd"],
         ["job.cmd line 2: " + NOT_COMMENT, "job.cmd line 2: " + slip("leading", "  # note"),
          "job.cmd line 2: " + slip("comment", "  # note")],
         files={"job.cmd": (b"NOOP\n  # note\n", 0o600)}),
    case("a trailing blank renames a file", [TYPE, "PASV", "+up", "STOR f011.dat "],
         ["%s: %s" % (where(8), slip("trailing", "STOR f011.dat "))]),
    case("a trailing TAB in a command file", ["!job.cmd"],
         ["job.cmd line 1: " + slip("trailing", "DELE f011.dat\t")],
         files={"job.cmd": (b"DELE f011.dat\t\n", 0o600)}),
    case("two blanks before a name", [TYPE, "PASV", "+up", "STOR  f008.dat"],
         ["%s: %s" % (where(8), slip("double", "STOR  f008.dat"))]),
    case("a comment after a command", ["TYPE I   # binary"],
         ["%s: %s" % (where(5), slip("double", "TYPE I   # binary")),
          "%s: %s" % (where(5), slip("comment", "TYPE I   # binary"))], run=5),
    case("an empty command", ["NOOP", ""],
         ["%s: error: an empty command goes out as a bare line end, which some servers never "
          "answer: the run would end with 4 once its time-out passes" % where(6)]),
    case("a command with LF", ["NOOP", "NOOP\nDELE victim.txt"],
         ["%s: error: Argument 5 holds a line break: the server would read it as two commands: "
          "the run would end with 32" % where(6)]),
    case("a command with CR LF after an announcement", ["-local.txt", "NOOP\r\nSTOR victim.txt"],
         ["%s: error: Argument 5 holds a line break: the server would read it as two commands: "
          "the run would end with 32" % where(6),
          "end of the script: warning: the announcement -local.txt of %s is followed by no "
          "transfer command" % where(5)]),
    case("a TAB after STOR, -name announced", [TYPE, "PASV", "-f", "STOR\tf"],
         ["%s: %s" % (where(8), wrong("STOR", "-", "f"))]),
    case("a TAB after STOR, nothing announced", [TYPE, "PASV", "STOR\tf"],
         ["%s: %s" % (where(7), NO_DIRECTION)]),
    case("a blank before RETR, +name announced", [TYPE, "PASV", "+up", " RETR up"],
         ["%s: %s" % (where(8), wrong("RETR", "+", "up"))]),
    case("a TAB after REST", [TYPE, "PASV", "REST\t100", "+up", "STOR up"],
         ["%s: %s" % (where(7), slip("verb tab", "REST\t100")),
          "%s: error: Cannot resume from up: the server took a REST whose offset is not plain "
          "digits: the run would end with 16" % where(9)]),
    case("a TAB after PASS", ["USER u", "PASS\tsecret"],
         ["%s: %s" % (where(6), slip("verb tab", "PASS\t********"))]),
    case("a TAB between arguments", ["SITE CHMOD\t644 f"],
         ["%s: %s" % (where(5), slip("tab", "SITE CHMOD\t644 f"))]),
    case("PROT P before AUTH TLS", ["PROT P", "AUTH TLS"],
         ["%s: error: PROT P with no AUTH before it: servers refuse it (RFC 4217), and the run "
          "would end with 5" % where(5)]),
    case("PASV after EPSV ALL", [TYPE, "EPSV ALL", "PASV", "-f", "RETR f"],
         ["%s: error: PASV after EPSV ALL: servers refuse it (RFC 2428), and the run would end "
          "with 5" % where(7)]),
    case("an unreadable SSL_CERT_FILE", ["USER u"],
         ["the settings: error: SSL_CERT_FILE [nosuch.pem] is not a readable file; OpenSSL "
          "ignores it, and the run would end with 25 unless the system's store trusts the "
          "server"], env={"SSL_CERT_FILE": "nosuch.pem"}, address="ftps://127.0.0.1"),
    case("an unreadable SSL_CERT_FILE and AUTH", ["AUTH TLS", "USER u"],
         ["%s: error: SSL_CERT_FILE [nosuch.pem] is not a readable file; OpenSSL ignores it, and "
          "the run would end with 25 unless the system's store trusts the server" % where(5)],
         env={"SSL_CERT_FILE": "nosuch.pem"}),
    case("a verb no RFC defines", ["NOOP", "FOO bar", "NOOP"],
         ["%s: warning: FOO is a verb that no FTP RFC defines: the server may refuse it, and the "
          "run would end with 5" % where(6)]),
    case("a name of 13 characters", [TYPE, "PASV", "-abcdefghijklm", "RETR f"],
         ["%s: error: Filename must be 12 chars or less (%s): the run would end with 22"
          % (where(7), NAME_HINT), "%s: %s" % (where(8), NO_DIRECTION)]),
    case("a name of 4096 characters with VELKFTP_LONG_NAMES=1",
         [TYPE, "PASV", "-" + "a" * 4096, "RETR f"],
         ["%s: error: Filename must be 4095 chars or less: the run would end with 22" % where(7),
          "%s: %s" % (where(8), NO_DIRECTION)], env={"VELKFTP_LONG_NAMES": "1"}),
    case("a command-file line of 129 characters with a long name and no setting", ["!job.cmd"],
         ["job.cmd line 1: error: Line 1 of command file job.cmd is longer than 128 characters: "
          "the run would end with 23"],
         files={"job.cmd": (b"-sub/" + b"d" * 124 + b"\n", 0o600)}),
] + [
    case("REST %r" % arg, [TYPE, "PASV", arg, "-f", "RETR f"], ["%s: %s" % (where(9), UNKNOWN_REST)])
    for arg in ["REST 01", "REST 1a", "REST -1", "REST +1", "REST 1234567890123456", "REST"]
] + [
    case("LIST after REST", [TYPE, "PASV", "REST 1", "-f", "LIST"],
         ["%s: error: Cannot resume into f: LIST cannot restart at an offset, and the server "
          "would keep it for the next transfer: the run would end with 13" % where(9)]),
    case("MLSD after REST", [TYPE, "PASV", "REST 1", "-f", "MLSD"],
         ["%s: error: Cannot resume into f: MLSD cannot restart at an offset, and the server "
          "would keep it for the next transfer: the run would end with 13" % where(9)]),
    case("REST followed by another command", [TYPE, "REST 1", "NOOP"],
         ["%s: %s" % (where(7), REST_ALONE)]),
    case("REST before PASV", [TYPE, "REST 1", "PASV", "-up", "RETR f"],
         ["%s: %s" % (where(7), REST_ALONE)]),
    case("no TYPE before the first transfer, warned once",
         ["PASV", "-f", "RETR f", "PASV", "-g", "RETR g"],
         ["%s: %s" % (where(7), NO_TYPE % "RETR")]),
    case("TYPE only after the first transfer", ["PASV", "+up", "STOR up", TYPE],
         ["%s: %s" % (where(7), NO_TYPE % "STOR")]),
    # the old check's false positive: the run goes on, the password went out in clear
    case("AUTH after USER", ["USER u", "AUTH TLS", "PASS p"], ["%s: %s" % (where(6), CLEAR_LOGIN)]),
    case("AUTH SSL after PASS", ["USER u", "PASS p", "AUTH SSL"],
         ["%s: %s" % (where(7), CLEAR_LOGIN)]),
    case("PASS in clear before PROT P", ["USER u", "PASS p", "PROT P", TYPE, "PASV", "-f",
                                         "RETR f"],
         ["%s: error: PROT P with no AUTH before it: servers refuse it (RFC 4217), and the run "
          "would end with 5" % where(7), "end of the script: error: " + OPENED % where(6)]),
    case("PASS in clear in a command file before PROT P", ["!job.cmd", "PROT P"],
         ["%s: error: PROT P with no AUTH before it: servers refuse it (RFC 4217), and the run "
          "would end with 5" % where(6), "end of the script: error: " + OPENED % "job.cmd line 2"],
         files={"job.cmd": (b"USER u\nPASS p\n", 0o600)}),
] + [
    case("command file with PASS, mode %o" % mode, ["!job.cmd"],
         ["%s: warning: the command file job.cmd holds a password and others can read it; "
          "chmod 600 it" % where(5)], files={"job.cmd": (b"USER u\nPASS p\n", mode)})
    for mode in (0o644, 0o640, 0o604)
] + [
    case("a missing command file", ["!nosuch.cmd", "NOOP"],
         ["%s: error: Error opening local command file: the run would end with 23" % where(5)]),
    case("a directory as command file", ["!sub"],
         ["%s: error: Error reading local command file: the run would end with 23" % where(5)]),
    case("a line of 129 characters, counted past comments and blank lines", ["!job.cmd", "NOOP"],
         ["job.cmd line 4: error: Line 4 of command file job.cmd is longer than 128 characters: "
          "the run would end with 23"],
         files={"job.cmd": (b"# a comment\n\nNOOP\n" + b"A" * 129 + b"\nNOOP\n", 0o600)}),
    case("a line of 128 characters", ["!job.cmd"],
         files={"job.cmd": (b"SITE " + b"A" * 123 + b"\n", 0o600)}),
    case("findings in a command file and after it, in order", ["!job.cmd", "RETR h"],
         ["job.cmd line 3: " + SECOND_DATA,
          "job.cmd line 5: error: error opening file nosuch (cannot open nosuch: No such file or "
          "directory): the run would end with 16",
          "job.cmd line 7: error: No data channel open yet. Use PASV first: the server refuses "
          "RETR (425): the run would end with 5",
          "%s: error: No data channel open yet. Use PASV first: the server refuses RETR (425): "
          "the run would end with 5" % where(6)],
         files={"job.cmd": (b"TYPE I\nPASV\nEPSV\n+nosuch\nSTOR x\n-g\nRETR g\n", 0o600)}),
    case("an unusable pin", ["NOOP"],
         ["the settings: error: VELKFTP_TLS_PIN cannot be used: [garbage] is not "
          "sha256//<base64> (%s): the run would end with 27" % PIN_HINT],
         env={"VELKFTP_TLS_PIN": "garbage"}),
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
            if isinstance(content, int):
                f.truncate(content)  # a sparse file of that size
            else:
                f.write(content)
        os.chmod(path, mode)


class Accepting:
    """A server that takes what a plain FTP server takes, on 127.0.0.1, for one control
    connection: it splits a command at its first space, as vsftpd does, ignores an empty line
    as vsftpd does, answers PASV and EPSV with a data port of its own, 350 to REST, a download
    with 3 bytes and an upload by reading it to its end; 500 to a verb it does not know, 503 to
    PROT and PBSZ with no TLS, 501 to PASV after EPSV ALL, and no TLS at all (500 to AUTH)."""

    KNOWN = {"USER": b"331 password", "PASS": b"230 in", "ACCT": b"230 in", "TYPE": b"200 ok",
             "NOOP": b"200 ok", "CWD": b"250 ok", "DELE": b"250 ok", "MKD": b"257 made",
             "SITE": b"200 ok", "SIZE": b"213 3", "QUIT": b"221 bye", "EPSV ALL": b"200 ok",
             "AUTH": b"500 no TLS here", "PROT": b"503 no TLS", "PBSZ": b"503 no TLS"}
    DOWN = {"RETR", "LIST", "NLST", "MLSD"}
    UP = {"STOR", "STOU", "APPE"}

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.lines = []
        self.stored = {}
        self.error = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        data = None
        epsv_all = False
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn, conn.makefile("rb") as reader:
            conn.sendall(b"220 ready\r\n")
            for raw in reader:
                line = raw.rstrip(b"\r\n").decode("latin-1")
                self.lines.append(line)
                verb, _, arg = line.partition(" ")
                verb = verb.upper()
                if line == "":
                    continue  # vsftpd answers nothing
                if verb == "EPSV" and arg.upper() == "ALL":
                    epsv_all = True
                    answer = self.KNOWN["EPSV ALL"]
                elif verb in ("PASV", "EPSV"):
                    if epsv_all and verb == "PASV":
                        answer = b"501 not after EPSV ALL"
                    else:
                        if data is not None:
                            data.close()
                        data = socket.create_server(("127.0.0.1", 0))
                        data.settimeout(10)
                        port = data.getsockname()[1]
                        answer = (b"227 (127,0,0,1,%d,%d)" % (port >> 8, port & 255)
                                  if verb == "PASV" else b"229 (|||%d|)" % port)
                elif verb == "TYPE":
                    answer = (b"200 ok" if arg.upper() in ("A", "I", "A N", "L 8") else
                              b"504 unknown type")
                elif verb == "REST":
                    answer = b"350 restarting"
                elif verb in self.DOWN | self.UP:
                    if data is None:
                        answer = b"425 use PASV first"
                    else:
                        conn.sendall(b"150 go\r\n")
                        try:
                            d, _ = data.accept()
                            with d:
                                if verb in self.DOWN:
                                    d.sendall(b"abc")
                                else:
                                    got = b""
                                    while True:
                                        chunk = d.recv(65536)
                                        if not chunk:
                                            break
                                        got += chunk
                                    self.stored[arg] = got
                        except OSError:
                            pass
                        data.close()
                        data = None
                        answer = b"226 done"
                else:
                    answer = self.KNOWN.get(verb, b"500 unknown command")
                conn.sendall(answer + b"\r\n")
                if verb == "QUIT":
                    break

    def close(self):
        """Stop the server: a run that never connected leaves it waiting in accept."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(30)


# the status a finding says the run would end with
ENDS = re.compile(r"the run would end with (\d+)")


def run_for_real(args, files, env):
    """Return the status of the script run against an Accepting server, in a fresh directory
    made as the check's was."""
    cwd = tempfile.mkdtemp(prefix="velkftp-run-")
    try:
        prepare(cwd, files)
        server = Accepting()
        try:
            _, code = run_binary(["127.0.0.1", str(server.port), "5"] + args, cwd,
                                 env=settings(**env))
        finally:
            server.close()
        return code
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


@pytest.mark.parametrize("args, lines, status, files, env, address, run", CLEAN + FINDINGS)
def test_check(velk, args, lines, status, files, env, address, run):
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
    if address.startswith("ftps://") or any("AUTH" in a for a in args if isinstance(a, str)):
        return  # the server here has no TLS
    said = ENDS.search(LAST_RUN["stderr"].decode("latin-1"))
    assert run_for_real(args, files, env) == (int(said.group(1)) if said else run)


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


# --strict, for a CI gate: every warning is an error, and the arguments count from one more.
def test_strict_makes_every_warning_an_error(velk):
    prepare(velk.cwd, {})
    args = ["127.0.0.1", "1", "5", "PASV", "-f", "RETR f"]
    out, code = run_binary(["--check"] + args, velk.cwd, env=settings())
    assert (out, code) == (b"", 0)
    assert LAST_RUN["stderr"] == ("velkftp: check: %s: %s\n" % (where(7), NO_TYPE % "RETR")).encode()
    strict = ("velkftp: check: %s: %s\n" % (
        where(8), NO_TYPE.replace("warning:", "error:", 1) % "RETR")).encode()
    # in either order: a host named --strict is never tried
    for options in (["--check", "--strict"], ["--strict", "--check"]):
        out, code = run_binary(options + args, velk.cwd, env=settings())
        assert (out, code, LAST_RUN["stderr"]) == (b"", 30, strict), options


def test_strict_passes_a_clean_script(velk):
    prepare(velk.cwd, {})
    out, code = run_binary(["--check", "--strict", "127.0.0.1", "1", "5", TYPE, "PASV", "-f",
                            "RETR f"], velk.cwd, env=settings())
    assert (out, code, LAST_RUN["stderr"]) == (b"", 0, b"")
