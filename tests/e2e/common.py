"""What the end-to-end test files share: the binary and one run of it, reproducible payloads,
a FIFO fed by the server script, the script steps and console pieces that recur, velkftp's
diagnostics on standard error, a network with only the loopback device for runs whose server
names other hosts, the console of the tries of a connection, and a hosts file that only the
client sees.

The real-server tests import it as well, for the binary and the run.
"""

import ctypes
import errno
import fcntl
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from fakeftp import BANNER, READY, call, head, pasv_ok, reply, send, sending

# VELKFTP_BIN names the binary; without it, the one built in this tree's build directory.
BIN = os.path.abspath(os.environ.get("VELKFTP_BIN") or
                      Path(__file__).resolve().parents[2] / "build" / "velkftp")
HANG_BOUND = 30  # seconds; only a hung client gets near it


def run_binary(args, cwd, pass_fds=(), bound=HANG_BOUND, env=None, binary=None):
    """Run the client; return (stdout, exit code). Fails the test on a hang, a signal or a
    stderr line that is not one of velkftp's diagnostics; LAST_RUN["stderr"] keeps them.

    `env` is the whole environment of the run; None inherits the test's own. `binary` is
    another client to run than BIN, such as one from before a change.
    """
    argv = [binary or BIN] + [a if isinstance(a, bytes) else str(a) for a in args]
    try:
        p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=bound, pass_fds=pass_fds, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("client hung for %ds; stdout so far: %r" % (bound, e.stdout))
    assert p.returncode >= 0, "client killed by signal %d; stdout: %r" % (-p.returncode, p.stdout)
    check_diagnostics(p.stderr)
    LAST_RUN["stderr"] = p.stderr
    return p.stdout, p.returncode


def landlock_abi():
    """Return the Landlock ABI of the running kernel, 0 when it has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    # landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION): the same number on
    # every architecture
    return max(libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1)), 0)


def sanitized(binary=None):
    """Return True when `binary` (None: BIN) is built with AddressSanitizer."""
    with open(binary or BIN, "rb") as f:
        return b"__asan_init" in f.read()


def confinement(binary=None):
    """Return what the report's start line says of the confinement of a run of `binary`
    (None: BIN) on this machine, with VELKFTP_SANDBOX unset."""
    if sanitized(binary):
        return "off in a sanitizer build"
    abi = landlock_abi()
    return "landlock ABI %d, seccomp" % abi if abi else "seccomp; no landlock"


# What the last run_binary wrote to standard error: velkftp's own diagnostics.
LAST_RUN = {"stderr": b""}


def check_diagnostics(err):
    """Assert that standard error holds only whole velkftp diagnostic lines."""
    assert err == b"" or err.endswith(b"\n"), "stderr does not end a line: %r" % err
    for line in err.splitlines():
        assert line.startswith(b"velkftp: "), "stderr line not ours: %r" % line


def data(n, seed=1):
    """Return n reproducible random bytes, every byte value likely to appear."""
    return random.Random(seed).randbytes(n)


def marks(n):
    """Return the chunk marks of a transfer of n bytes."""
    return b"".join(b"#%d" % min(1000, n - i) for i in range(0, n, 1000))


# --- script steps and console pieces ------------------------------------------------------------

HI = send(b"220 hi\r\n")
PASV_OK = sending(b"PASV") + pasv_ok()
PROMPT = b"Reading control line...>"
TOO_SHORT = b"< line too short\r\n"
# A 229 reply whose delimiters do not match, and the line that ends the run with 9.
EPSV_MISMATCH = b"EPSV delimiters do not match.\r\nError parsing EPSV response!\r\n"


def greeted(timeout=b"5"):
    """Return the console of a run with `timeout` up to the greeting "220 hi" judged ready."""
    return head(timeout) + reply(b"220 hi") + READY


def upload_start(name, command=None, timeout=b"1"):
    """Return the console of PASV and an upload of local file `name` up to its first mark.

    `command` is the transfer command as sent, "STOR name" if not given.
    """
    return (greeted(timeout) + PASV_OK + b"Next transfer will send filename:" + name +
            b".\r\n" + sending(command or b"STOR " + name) + reply(b"150 go") +
            b"Reading from " + name + b"...")


def from_file(name, *passes):
    """Return the console of running command file `name`: its header line, then `passes`."""
    return b"Reading commands from file " + name + b"...\r\n" + b"".join(passes)


def wrong_way(verb, sign, name):
    """Return the line of a transfer command `verb` refused (28) while `sign`+`name` is
    announced: nothing of it is sent."""
    return (b"Transfer command " + verb + b" goes the other way from the announced transfer (" +
            sign + name + b").\r\n")


NO_DIRECTION = b"Copy direction and filename not specified!\r\n"


def long_line(number, name):
    """Return the line that ends a run (23) at line `number` of command file `name`."""
    return (b"Line %d of command file " % number + name +
            b" is longer than 128 characters.\r\n")


def printable_only(out):
    """Return True when every byte of `out` is printable ASCII, CR or LF."""
    return re.fullmatch(rb"[\x20-\x7e\r\n]*", out) is not None


# --- velkftp's own diagnostics on standard error ------------------------------------------------

def diag(text):
    """Return one line of velkftp's diagnostics as it reaches standard error."""
    return b"velkftp: " + text + b"\n"


def untyped(verb):
    """Return the warning given at the first transfer command `verb` of a run with no TYPE."""
    return diag(b"warning: " + verb + b" goes out with no TYPE command sent in this run: the "
                b"server's default type, usually ASCII, may change the line ends of a binary "
                b"file; send \"TYPE I\" first")


# The warnings for a command that a server may read otherwise than its writer meant, in the
# order they are given, each as a function of the command as the console shows it.
EMPTY = diag(b"warning: an empty command goes out as a bare line end, which some servers never "
             b"answer: the run would end with 4 once its time-out passes")
LEADING = lambda c: diag(b"warning: [" + c + b"] begins with a blank: some servers refuse it, "
                         b"others skip the blank")
TRAILING = lambda c: diag(b"warning: [" + c + b"] ends with a blank: the server keeps it in the "
                          b"argument, a file's name too")
DOUBLE = lambda c: diag(b"warning: [" + c + b"] has more than one blank between words: the "
                        b"server keeps the others in the argument, a file's name too")
TAB = lambda c: diag(b"warning: [" + c + b"] has a TAB between words: some servers split on it, "
                     b"others keep it in the verb or the argument")
VERB_TAB = lambda c: diag(b"warning: [" + c + b"] has a TAB after its verb: a server that splits "
                          b"at spaces alone refuses it, and the run would end with 5")
COMMENT = lambda c: diag(b"warning: [" + c + b"] has a '#' after a blank: it is no comment on the "
                         b"wire, the server reads it")


def slips(command, shown=None, *kinds):
    """Return the warnings `kinds` (LEADING, TRAILING, ...) of `command`, shown as `shown`
    (default: as it stands)."""
    return b"".join(k(shown or command) for k in kinds)


def cannot(what, name, reason=b"No such file or directory"):
    """Return the reason why the local file `name` cannot be opened or created (`what`)."""
    return diag(b"cannot " + what + b" " + name + b": " + reason)


def port_warning(text, used):
    """Return the warning for a port argument `text` that the classic reading takes as `used`."""
    return diag(b"warning: the port argument [" + text + b"] is not a port number from 1 to "
                b"65535; using " + used)


def timeout_warning(text, used):
    """Return the warning for a time-out argument `text` read as `used` seconds."""
    return diag(b"warning: the timeout argument [" + text + b"] is not a whole number of "
                b"seconds from -32768 to 32767; using " + used)


def trust_warning(variable, path):
    """Return the warning for SSL_CERT_FILE or SSL_CERT_DIR (`variable`) naming `path`."""
    kind = b"file" if variable == b"SSL_CERT_FILE" else b"directory"
    return diag(b"warning: " + variable + b" [" + path + b"] is not a readable " + kind +
                b"; OpenSSL ignores it")


NAME_HINT = diag(b"hint: local file names are limited to 12 characters; VELKFTP_LONG_NAMES=1 "
                 b"lets them be as long as a path may be")
PIN_HINT = diag(b"hint: a pin is sha256// and the base64 of the SHA-256 of the server's public "
                b"key, 44 characters, such as sha256//gAh1CfPwFhWWgXmgnXVMywzxe84jH9COpVS6StQJMBU=;"
                b" velkftp(1) shows how to get it")


def address_hint(address, port):
    """Return the hint after status 2 for an address argument that carried `port`."""
    return diag(b"hint: the port is the argument after the address, not part of it: velkftp " +
                address + b" " + port + b" ...")


def implicit_hint(host):
    """Return the hint after a greeting that failed on port 990 without ftps://."""
    return diag(b"hint: port 990 is usually implicit FTPS, where TLS starts before the "
                b"greeting: write the address as ftps://" + host)


def names_hint(names):
    """Return the hint after a certificate made out to `names` (joined by ", ") only."""
    return diag(b"hint: the certificate is made out to " + b", ".join(names) +
                b"; the address argument must be one of them (or pin the key with "
                b"VELKFTP_TLS_PIN)")


# --- a FIFO the client reads from ---------------------------------------------------------------

class Fifo:
    """A FIFO the client reads (an upload or a command file), written in parts by the script.

    Until the script opens it to write, the client waits in its own open: a test can hold it there.
    """

    def __init__(self, path):
        self.path = path
        self.fd = None
        self.feeder = None
        os.mkfifo(path)

    def _open(self, server):
        while self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                # ENXIO: the client has not opened it yet
                if e.errno != errno.ENXIO:
                    raise
                server._left()
                os.sched_yield()
        os.set_blocking(self.fd, True)

    def write(self, payload, last=False):
        """Return a script step writing `payload` (opening the FIFO first); `last` closes it."""

        def step(server):
            self._open(server)
            if self.feeder is not None:
                self.feeder.join()
            os.write(self.fd, payload)
            if last:
                os.close(self.fd)

        return call(step)

    def feed(self, payload):
        """Return a script step that starts writing `payload` while the script goes on."""

        def step(server):
            self._open(server)
            self.feeder = threading.Thread(target=os.write, args=(self.fd, payload), daemon=True)
            self.feeder.start()

        return call(step)


# --- a network with only the loopback device -----------------------------------------------------

CLONE_NEWNET = 0x40000000
SIOCSIFFLAGS = 0x8914
IFF_UP, IFF_LOOPBACK, IFF_RUNNING = 0x1, 0x8, 0x40


def loopback_only(fn):
    """Return fn() run in a thread of its own inside a new network namespace with only lo.

    The fake server and the client, started from that thread, share the namespace; should the
    client ever try the address named in a reply, the attempt cannot leave the machine.
    Skips when the namespace cannot be made (no privilege).
    """
    outcome = {}

    def body():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNET) != 0:
            outcome["skip"] = "no network namespace: errno %d" % ctypes.get_errno()
            return
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                ifr = struct.pack("16sH", b"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING)
                fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, ifr + bytes(40 - len(ifr)))
            with open("/proc/thread-self/net/route") as f:
                # only the header line: no route off the machine
                assert len(f.read().splitlines()) == 1
            outcome["value"] = fn()
        except BaseException as e:  # pytest's failures too, raised again in the test
            outcome["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "skip" in outcome:
        pytest.skip(outcome["skip"])
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# --- the tries of a connection --------------------------------------------------------------------

def tries(addresses, port=b"{cport}", listening=(b"127.0.0.1",), timed_out=()):
    """Return connectSocket's console for `addresses` (in the order tried) at `port`.

    Each address refuses unless it is in `listening` (the try that connects ends the list) or
    in `timed_out` (its connect waits out the time-out).
    """
    out = b"Creating socket...\r\n"
    for a in addresses:
        out += b"Connecting to [" + a + b"]:[" + port + b"]...\r\n"
        if a in listening:
            return out + b"Connected!\r\n"
        out += (b"Connection Error: Connection timed out\r\n" if a in timed_out else
                b"Connection Error: Connection refused\r\n")
    return out


def addresses_of(name):
    """Return the addresses of `name` the system resolver gives, in its order, each once.

    Skips the test when one is not a loopback address: no test may try it.
    """
    out = []
    for family, _, _, _, sa in socket.getaddrinfo(name, None, socket.AF_UNSPEC,
                                                  socket.SOCK_STREAM):
        if family not in (socket.AF_INET, socket.AF_INET6):
            continue
        a = sa[0].encode()
        if a not in out:
            out.append(a)
    for a in out:
        if not (a.startswith(b"127.") or a == b"::1"):
            pytest.skip("%s resolves to %s, not a loopback address" % (name, a.decode()))
    return out


def name_head(name, timeout=b"5", port=b"{cport}", listening=(b"127.0.0.1",)):
    """Return the console up to "Waiting for connect message..." of a run at host name `name`:
    each of its addresses in the resolver's order, until the one the server listens on."""
    return (BANNER + b"IP=[" + name.encode() + b"], PORT=[" + port + b"] TIMEOUT=[" + timeout +
            b"]\r\nChecking for TCP/IP stack...\r\n" +
            tries(addresses_of(name), b"{cport}", listening) +
            b"Waiting for connect message...\r\n")


# --- a hosts file for the client alone -----------------------------------------------------------

# In a private mount namespace: our hosts file and an NSS setting of files only (a name missing
# from the file is never asked of a name server), checked before the command runs.
_HOSTS_SH = ('set -e; mount --bind "$1" /etc/hosts; mount --bind "$2" /etc/nsswitch.conf; '
             'cmp -s "$1" /etc/hosts; shift 2; exec "$@"')


class PrivateHosts:
    """A hosts file that only the processes started through it see, in a private mount
    namespace each; the machine's own /etc/hosts is never touched.

    Skips the test when the machine cannot make such a namespace.
    """

    def __init__(self, directory, text):
        self.hosts = os.path.join(str(directory), "hosts")
        self.nsswitch = os.path.join(str(directory), "nsswitch.conf")
        with open(self.hosts, "w") as f:
            f.write(text)
        with open(self.nsswitch, "w") as f:
            f.write("hosts: files\n")
        unshare = shutil.which("unshare")
        if unshare is None:
            pytest.skip("no unshare(1): cannot give the client a hosts file of its own")
        # without privilege, a user namespace of our own grants the mounts
        self.prefix = ([unshare, "--mount", "--propagation", "private"] +
                       ([] if os.geteuid() == 0 else ["--map-root-user"]) +
                       ["/bin/sh", "-c", _HOSTS_SH, "sh", self.hosts, self.nsswitch])
        p = subprocess.run(self.prefix + ["true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=HANG_BOUND)
        if p.returncode != 0:
            pytest.skip("no private mount namespace for a hosts file: %s" %
                        (p.stderr.decode(errors="replace").strip() or p.returncode))

    def resolve(self, name):
        """Return the addresses of `name` in the order the resolver gives them there."""
        code = ("import socket, sys\n"
                "seen = []\n"
                "for f, _, _, _, sa in socket.getaddrinfo(sys.argv[1], None, socket.AF_UNSPEC,"
                " socket.SOCK_STREAM):\n"
                "    seen += [] if sa[0] in seen else [sa[0]]\n"
                "print(' '.join(seen))\n")
        p = subprocess.run(self.prefix + [sys.executable, "-c", code, name],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_BOUND)
        assert p.returncode == 0, p.stderr
        return p.stdout.split()

    def run(self, args, cwd, bound=HANG_BOUND):
        """As run_binary, the client seeing the hosts file."""
        argv = self.prefix + [BIN] + [a if isinstance(a, bytes) else str(a) for a in args]
        try:
            p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=bound)
        except subprocess.TimeoutExpired as e:
            pytest.fail("client hung for %ds; stdout so far: %r" % (bound, e.stdout))
        assert p.returncode >= 0, "client killed by signal %d; stdout: %r" % (-p.returncode,
                                                                              p.stdout)
        # the namespace's tools write nothing once they work; the client its diagnostics only
        check_diagnostics(p.stderr)
        LAST_RUN["stderr"] = p.stderr
        return p.stdout, p.returncode
