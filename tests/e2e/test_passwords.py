"""Passwords outside the console: a PASS argument is blanked in the process list while the server
still gets it, and a command file that holds a PASS line and that others can read is flagged
before its commands run."""

import os
import re
import subprocess
import threading

import pytest

from common import (BIN, DOUBLE, HANG_BOUND, HI, LEADING, TRAILING, VERB_TAB, Fifo, greeted,
                    slips)
from fakeftp import FakeFTP, call, line, reply, send, sending, subst, tail

SECRET = b"Kp4-s3cr3t"


# The verb as a server reads it: blanks before it skipped, a space or TAB after it.
SECRET_VERB = re.compile(rb"[ \t]*(?:pass|acct)[ \t]", re.IGNORECASE)


def secret_at(command):
    """Return where the secret of a PASS or ACCT command starts, or None."""
    m = SECRET_VERB.match(command)
    return m and m.end()


def masked(command):
    """Return the console's form of a command sent: a PASS or ACCT shows no secret."""
    at = secret_at(command)
    return command if at is None else command[:at] + b"********"


class HeldRun:
    """A run whose greeting the server holds back until the test has read the client's
    /proc/PID/cmdline; then the server answers each command with 230."""

    def __init__(self, cwd, args):
        self.pid = threading.Event()
        self.cmdline = None
        script = [call(self._look), HI]
        for _ in args:
            script += [line(), send(b"230 ok\r\n")]
        self.server = FakeFTP(script).start()
        self.argv = [BIN.encode(), b"127.0.0.1", b"%d" % self.server.cport, b"5"] + args
        try:
            self.proc = subprocess.Popen(self.argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.pid.set()
            self.out, self.err = self.proc.communicate(timeout=HANG_BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("client hung for %ds" % HANG_BOUND)
        finally:
            self.server.join()

    def _look(self, server):
        # The client has connected, so it is past its start; it waits for the greeting.
        if not self.pid.wait(server._left()):
            return
        with open("/proc/%d/cmdline" % self.proc.pid, "rb") as f:
            self.cmdline = f.read()


# command arguments, each PASS or ACCT among them blanked; the warnings of their blanks
ARGUMENTS = [
    pytest.param([b"USER u", b"PASS " + SECRET], id="PASS"),
    pytest.param([b"USER u", b"pass " + SECRET], id="lower case"),
    pytest.param([b"USER u", b"pAsS " + SECRET], id="mixed case"),
    pytest.param([b"PASS two words " + SECRET], id="spaces in the password"),
    pytest.param([b"PASS  " + SECRET], slips(b"", b"PASS ********", DOUBLE), id="two spaces"),
    pytest.param([b"USER u", b"PASS " + SECRET, b"USER v", b"PASS other-" + SECRET],
                 id="two logins"),
    pytest.param([b"PASS " + SECRET, b"NOOP"], id="first command"),
    pytest.param([b"PASS x"], id="one character"),
    pytest.param([b"PASS\t" + SECRET], slips(b"", b"PASS\t********", VERB_TAB),
                 id="a TAB after the verb"),
    pytest.param([b" PASS " + SECRET], slips(b"", b" PASS ********", LEADING),
                 id="a space before the verb"),
    pytest.param([b"\t pass\t" + SECRET], slips(b"", b"\t pass\t********", LEADING, VERB_TAB),
                 id="blanks before and a TAB after"),
    pytest.param([b"USER u", b"PASS p", b"ACCT " + SECRET], id="ACCT"),
    pytest.param([b"acct\t" + SECRET], slips(b"", b"acct\t********", VERB_TAB), id="ACCT and a TAB"),
]
ARGUMENTS = [p if len(p.values) == 2 else pytest.param(*p.values, b"", id=p.id)
             for p in ARGUMENTS]


def blanked(arg):
    """Return an argument as the process list must show it."""
    at = secret_at(arg)
    return arg if at is None else arg[:at] + bytes(len(arg) - at)


@pytest.mark.parametrize("args, err", ARGUMENTS)
def test_process_list_shows_no_password(velk, args, err):
    run = HeldRun(velk.cwd, args)
    assert run.err == err
    assert run.cmdline is not None, "the client never connected: %r" % run.out
    # the same bytes, the same length: only the passwords' bytes became NULs
    assert run.cmdline == b"".join(a + b"\0" for a in run.argv[:4] + [blanked(a) for a in args])
    assert SECRET not in run.cmdline and b"s3cr3t" not in run.cmdline
    # the server got every password as typed, and the console none
    assert bytes(run.server.received) == b"".join(a + b"\r\n" for a in args)
    assert run.server.error is None, run.server.error
    assert run.out == subst(greeted() + b"".join(sending(masked(a)) + reply(b"230 ok")
                                                 for a in args) + tail(0), run.server.values())
    assert run.proc.returncode == 0


# arguments that are no PASS command with a password: they stay as typed
KEPT = [
    pytest.param(b"PASS", id="PASS alone"),
    pytest.param(b"PASS ", slips(b"", b"PASS ********", TRAILING), id="PASS and a space"),
    pytest.param(b"PASSWORD x", id="a longer verb"),
    pytest.param(b"USER PASS x", id="PASS as an argument"),
    pytest.param(b"ACCOUNT x", id="a longer verb than ACCT"),
]
KEPT = [p if len(p.values) == 2 else pytest.param(*p.values, b"", id=p.id) for p in KEPT]


@pytest.mark.parametrize("arg, err", KEPT)
def test_other_arguments_stay_in_the_process_list(velk, arg, err):
    run = HeldRun(velk.cwd, [b"NOOP", arg])
    assert run.err == err
    assert run.cmdline == b"".join(a + b"\0" for a in run.argv)
    assert bytes(run.server.received) == b"NOOP\r\n" + arg + b"\r\n"
    assert run.proc.returncode == 0


# --- command files that others can read -------------------------------------------------------

def warning(name):
    return (b"Warning: command file " + name +
            b" holds a password and can be read by other users.\r\n")


# the command file's mode and lines, whether the warning is printed
COMMAND_FILES = [
    pytest.param(0o644, [b"USER u", b"PASS " + SECRET], True, id="644"),
    pytest.param(0o640, [b"USER u", b"PASS " + SECRET], True, id="640: the group reads"),
    pytest.param(0o604, [b"USER u", b"PASS " + SECRET], True, id="604: others read"),
    pytest.param(0o444, [b"USER u", b"PASS " + SECRET], True, id="444"),
    pytest.param(0o600, [b"USER u", b"PASS " + SECRET], False, id="600"),
    pytest.param(0o400, [b"USER u", b"PASS " + SECRET], False, id="400"),
    pytest.param(0o700, [b"USER u", b"PASS " + SECRET], False, id="700"),
    pytest.param(0o644, [b"USER u", b"NOOP"], False, id="644 without a PASS line"),
    pytest.param(0o644, [b"NOOP", b"NOOP", b"pass " + SECRET], True,
                 id="a lower-case PASS line last"),
    pytest.param(0o644, [b"PASS " + SECRET, b"PASS " + SECRET], True,
                 id="two PASS lines, one warning"),
    pytest.param(0o644, [b"USER PASS x", b"PASSWORD x"], False, id="PASS not as the verb"),
    pytest.param(0o644, [b"USER u", b"PASS\t" + SECRET], True, id="PASS and a TAB"),
    pytest.param(0o644, [b"USER u", b"  ACCT " + SECRET], True, id="an indented ACCT"),
]


@pytest.mark.parametrize("mode, lines, warned", COMMAND_FILES)
def test_readable_command_file_with_a_password(velk, mode, lines, warned):
    velk.write("c", b"".join(c + b"\n" for c in lines))
    os.chmod(velk.path("c"), mode)
    script = [HI]
    for _ in lines + [b"NOOP"]:
        script += [line(), send(b"230 ok\r\n")]
    r = velk.session(script, ["!c", "NOOP"])
    # the run goes on either way: every command of the file, then the next argument
    r.check(greeted() + b"Reading commands from file c...\r\n" +
            (warning(b"c") if warned else b"") +
            b"".join(sending(masked(c)) + reply(b"230 ok") for c in lines) +
            sending(b"NOOP") + reply(b"230 ok") + tail(0), 0,
            b"".join(c + b"\r\n" for c in lines) + b"NOOP\r\n")
    assert SECRET not in r.out


def test_readable_fifo_with_a_password_is_not_flagged(velk):
    # a FIFO cannot be read twice, so it is not searched ahead of its commands
    fifo = Fifo(velk.path("c"))
    os.chmod(velk.path("c"), 0o644)
    r = velk.session([HI, fifo.write(b"PASS " + SECRET + b"\n", last=True), line(),
                      send(b"230 in\r\n")], ["!c"])
    r.check(greeted() + b"Reading commands from file c...\r\n" + sending(b"PASS ********") +
            reply(b"230 in") + tail(0), 0, b"PASS " + SECRET + b"\r\n")
