"""Scripted fake FTP server for the end-to-end tests, and the console texts the client prints.

The server listens on 127.0.0.1 (or ::1, FakeFTP's `host`) with an ephemeral port, accepts one
control connection and plays a script of steps exactly, in a thread of its own.  Every byte the
client sends on the control connection is recorded, and so is every upload.  Every blocking
operation is bounded by one deadline, so a misbehaving client can fail a test but never hang it.

Either connection can switch to TLS as the server side (starttls, dstarttls) and back to clear
text (stoptls).  `received` keeps the control bytes as the client meant them (decrypted); `wire`
keeps what crossed the control connection from the client, as it crossed it.
"""

import errno
import socket
import ssl
import struct
import threading
import time

HOST = "127.0.0.1"
HOST6 = "::1"


def listen_on(host, port=0, backlog=None):
    """Return a TCP listener bound to `host` (127.0.0.1 or ::1) at `port` (0: ephemeral)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # an IPv6 listener takes IPv6 alone (create_server sets IPV6_V6ONLY)
    return socket.create_server((host, port), family=family, backlog=backlog)


# --- script steps -------------------------------------------------------------------------------
# Each step is a tuple (name, arguments...); these helpers keep the scripts readable.


def send(data, cut_ok=False):
    """Send raw bytes on the control connection (placeholders filled in).

    With `cut_ok` the client may end before it has taken everything.
    """
    return ("send", data, cut_ok)


def drip(data, delay=0.05):
    """Send bytes on the control connection one at a time, `delay` seconds apart."""
    return ("drip", data, delay)


def line():
    """Read and record one client line, up to and including its CR LF."""
    return ("line",)


def sleep(secs):
    """Do nothing for `secs` seconds."""
    return ("sleep", secs)


def client_gone():
    """Record what the client sends on the control connection until it closes it.

    Later steps then see what the client left behind, e.g. how it ended the data connection.
    """
    return ("client_gone",)


def close():
    """End the control stream (the client reads EOF); bytes the client still sends are recorded."""
    return ("close",)


def reset():
    """Reset the control connection (SO_LINGER 0)."""
    return ("reset",)


def pasv(reply=b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n", port=0, rcvbuf=None):
    """Open the passive listener (once per server; later calls reuse it) and send `reply`.

    `reply` may name the port with the placeholders of FakeFTP.values().  `port` 0 binds an
    ephemeral port; a number binds that port; "x256" binds a free port whose low byte is 0 (for
    replies with an empty low field); "closed" names a port nobody listens on.  `rcvbuf` sets a
    small receive buffer, so that a server that never reads fills up soon.
    """
    return ("pasv", reply, port, rcvbuf)


def epsv(reply=b"229 Entering Extended Passive Mode (|||{port}|)\r\n", port=0):
    """As pasv, with a 229 reply by default."""
    return ("pasv", reply, port, None)


def accept():
    """Accept the client's data connection (it is already queued once the client connected)."""
    return ("accept",)


def dsend(data, piece=None, delay=0.0, cut_ok=False):
    """Send bytes on the data connection, optionally `piece` bytes at a time with `delay`.

    With `cut_ok` the client may close the connection before it has taken everything.
    """
    return ("dsend", data, piece, delay, cut_ok)


def drecv(limit=None, piece=65536, delay=0.0, reset_ok=False, notify=True):
    """Record what the client uploads, until it closes the data connection or `limit` bytes.

    How the stream ended goes to FakeFTP.data_ends: "eof", "reset" or "limit"; under TLS
    "close_notify" (answered with the server's own unless `notify` is false) or "eof" for a
    TCP end without one.  With `reset_ok` a reset ends the recording instead of the script.
    """
    return ("drecv", limit, piece, delay, reset_ok, notify)


def dclose(notify=True):
    """Close the data connection; under TLS, after a close_notify unless `notify` is false."""
    return ("dclose", notify)


def dnotify():
    """Send close_notify on the data connection (under TLS) and leave the connection open."""
    return ("dnotify",)


def dreset():
    """Reset the data connection (SO_LINGER 0)."""
    return ("dreset",)


def starttls(context, may_fail=False):
    """Run the server side of a TLS handshake on the control connection with `context`.

    Without `may_fail` a failed handshake ends the script.  With it, the failure goes to
    FakeFTP.tls_failures and the connection stays clear: later steps then see, as clear bytes,
    whatever the client still sends.
    """
    return ("starttls", context, may_fail)


def stoptls():
    """End TLS on the control connection (close_notify both ways); clear text after it."""
    return ("stoptls",)


def hello():
    """Read the client's first TLS record (its ClientHello) on the control connection, unanswered.

    The bytes go to `wire` only; fails if they are not a TLS handshake record.
    """
    return ("hello",)


def dstarttls(context, may_fail=False):
    """As starttls, on the data connection (accept it first)."""
    return ("dstarttls", context, may_fail)


def dhello():
    """As hello, on the data connection."""
    return ("dhello",)


def call(fn):
    """Run fn(server) at this point of the script, e.g. to feed a FIFO the client is reading."""
    return ("call", fn)


def subst(data, values):
    """Return `data` with every placeholder of `values` replaced by its decimal value."""
    for token, value in values.items():
        data = data.replace(token.encode(), str(value).encode())
    return data


def _linger0(sock):
    # A zero linger time makes close() send RST instead of FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class ScriptError(Exception):
    """The client did not behave as the script expects (closed early, never connected, ...)."""


class Conn:
    """One accepted connection: the socket calls the steps use, in clear text or over TLS.

    Every byte read from the socket is appended to `wire` as it arrived.  Over TLS, recv and
    sendall carry the decrypted bytes; the handshake and every read are bounded by `left`.
    """

    def __init__(self, sock, left, wire):
        self.sock = sock
        self.left = left
        self.wire = wire
        self.tls = None
        self.pending = b""  # bytes read from the socket that belong to the clear stream
        self.ended = None  # "close_notify", "eof" or "reset", once the peer ended the stream

    # the socket calls that pass straight through

    def settimeout(self, t):
        self.sock.settimeout(t)

    def setsockopt(self, *args):
        self.sock.setsockopt(*args)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()

    def _raw(self, n):
        if self.pending:
            b, self.pending = self.pending[:n], self.pending[n:]
            return b
        try:
            b = self.sock.recv(n)
        except ConnectionResetError:
            self.ended = "reset"
            raise
        self.wire += b
        return b

    def recv(self, n):
        if self.tls is None:
            b = self._raw(n)
            if not b:
                self.ended = self.ended or "eof"
            return b
        try:
            b = self._pump(lambda: self.tls.read(n))
        except ssl.SSLZeroReturnError:
            b = b""
        except ssl.SSLError as e:
            if not isinstance(e, ssl.SSLEOFError) and e.reason != "UNEXPECTED_EOF_WHILE_READING":
                raise
            self.ended = self.ended or "eof"
            return b""
        if not b:
            # Python reads a close_notify as the empty string
            self.ended = "close_notify"
        return b

    def sendall(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        view = memoryview(data)
        while view:
            view = view[self._pump(lambda: self.tls.write(view)):]

    # TLS

    def _pump(self, op):
        # Run op on the TLS object, moving records between it and the socket until it is done.
        while True:
            try:
                result = op()
            except ssl.SSLWantReadError:
                self._flush()
                self.sock.settimeout(self.left())
                b = self._raw(65536)
                if b:
                    self.inbio.write(b)
                else:
                    self.inbio.write_eof()
                continue
            except ssl.SSLError:
                self._flush(quiet=True)  # the alert that tells the client why
                raise
            self._flush()
            return result

    def _flush(self, quiet=False):
        out = self.outbio.read()
        if out:
            self.sock.settimeout(self.left())
            try:
                self.sock.sendall(out)
            except OSError:
                if not quiet:
                    raise

    def starttls(self, context):
        """Handshake as the server; on failure the connection is clear again, nothing lost."""
        # an end without close_notify must show as such, not as a clean one
        context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        self.inbio, self.outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.inbio.write(self.pending)
        self.pending = b""
        self.tls = context.wrap_bio(self.inbio, self.outbio, server_side=True)
        try:
            self._pump(self.tls.do_handshake)
        except (OSError, ScriptError):
            self._clear()
            raise

    def stoptls(self):
        """Send close_notify, wait for the client's; bytes after it stay for clear reads."""
        self._pump(self.tls.unwrap)
        self._clear()

    def notify(self):
        """Send close_notify without waiting for the client's."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush(quiet=True)

    def _clear(self):
        self.pending = self.inbio.read()
        self.tls = None

    def record(self):
        """Read one TLS record of the client's unanswered; fail if it is not a handshake."""
        got = b""
        want = 5
        while len(got) < want:
            self.sock.settimeout(self.left())
            b = self._raw(want - len(got))
            if not b:
                raise ScriptError("client closed before a whole TLS record: %r" % got)
            got += b
            if len(got) == 5:
                want = 5 + int.from_bytes(got[3:5], "big")
        if got[0] != 0x16:
            raise ScriptError("not a TLS handshake record: %r" % got[:16])
        return got


class FakeFTP:
    """One scripted server session; start() it, run the client, then join() it.

    `host` is the address both listeners are bound to: HOST (127.0.0.1) or HOST6 (::1); `port`
    the control port (0: ephemeral).
    """

    def __init__(self, script, deadline=40.0, host=HOST, port=0):
        self.script = list(script)
        self.deadline = time.monotonic() + deadline
        self.host = host
        self.listener = listen_on(host, port)
        self.cport = self.listener.getsockname()[1]
        self.dport = None
        self.dlistener = None
        self.ctl = None
        self.data = None
        self.received = bytearray()  # every byte of the control connection (decrypted)
        self.wire = bytearray()  # every byte the client sent on the control connection, raw
        self.dwire = bytearray()  # the same for the data connections
        self.tls_failures = []  # why each handshake that was allowed to fail failed
        self.uploads = []  # one bytes object per drecv step
        self.data_ends = []  # how each drecv step's stream ended
        self.error = None  # why the script stopped early, if it did
        self.steps_done = 0
        self._accepted = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def values(self):
        """Return the placeholder values known so far."""
        v = {"{cport}": self.cport,
             "{cportw}": self.cport + 65536}  # the same port once cut to 16 bits
        if self.dport is not None:
            p1, p2 = self.dport >> 8, self.dport & 255
            v.update({"{port}": self.dport, "{p1}": p1, "{p2}": p2,
                      "{p1z}": "%03d" % p1, "{p2z}": "%03d" % p2,  # fixed width
                      "{port5}": "%05d" % self.dport,
                      "{p1x}": p1 + 256,  # shifted out of the port's 16 bits
                      "{p1w}": p1 + 65536})  # wraps in a 16-bit accumulator
        return v

    def start(self):
        self._thread.start()
        return self

    def join(self, grace=5.0):
        """Wait for the server thread once the client has ended; close every socket.

        A step still blocked after `grace` seconds waits for a client that is gone: its
        sockets are shut down to wake it, and the script counts as not finished.
        """
        # A client that never connected leaves nothing to wait for.
        self._thread.join(grace if self._accepted.is_set() else 0.2)
        if self._thread.is_alive():
            self.error = self.error or "script still running when the client had ended"
            for s in self._sockets():
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self._thread.join(grace)
        for s in self._sockets():
            s.close()

    def _sockets(self):
        return [s for s in (self.ctl, self.data, self.dlistener, self.listener) if s is not None]

    def _left(self):
        # Seconds left before the deadline, as a socket time-out; fails once it has passed.
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise ScriptError("deadline passed")
        return left

    def _run(self):
        try:
            self.listener.settimeout(self._left())
            sock, _ = self.listener.accept()
            self.ctl = Conn(sock, self._left, self.wire)
            self._accepted.set()
            for step in self.script:
                getattr(self, "_" + step[0])(*step[1:])
                self.steps_done += 1
            self._drain()
        except (OSError, ScriptError) as e:
            self.error = "step %d %r: %s" % (self.steps_done, self._step_name(), e)

    def _step_name(self):
        if self.steps_done < len(self.script):
            return self.script[self.steps_done][0]
        return "drain"

    def _client_gone(self):
        self._drain()

    def _drain(self):
        # Record whatever the client still sends until it closes the control connection.
        if self.ctl is None:
            return
        while True:
            self.ctl.settimeout(self._left())
            try:
                b = self.ctl.recv(4096)
            except ConnectionResetError:
                return
            if not b:
                if self.ctl.ended == "close_notify":
                    self.ctl.notify()
                return
            self.received += b

    # control connection

    def _send(self, data, cut_ok=False):
        self.ctl.settimeout(self._left())
        try:
            self.ctl.sendall(subst(data, self.values()))
        except (BrokenPipeError, ConnectionResetError):
            if not cut_ok:
                raise

    def _drip(self, data, delay):
        for i in range(len(data)):
            self.ctl.sendall(data[i:i + 1])
            time.sleep(delay)

    def _line(self):
        got = bytearray()
        while not got.endswith(b"\r\n"):
            self.ctl.settimeout(self._left())
            b = self.ctl.recv(1)
            if not b:
                raise ScriptError("client closed the control connection after %r" % bytes(got))
            got += b
            self.received += b

    def _sleep(self, secs):
        time.sleep(secs)

    def _close(self):
        self.ctl.shutdown(socket.SHUT_WR)

    def _reset(self):
        _linger0(self.ctl)
        self.ctl.close()
        self.ctl = None

    def _call(self, fn):
        fn(self)

    # data connection

    def _pasv(self, reply, port, rcvbuf):
        if port == "closed":
            # Bind and release a port, so nothing listens on it.
            s = listen_on(self.host)
            self.dport = s.getsockname()[1]
            s.close()
        elif self.dlistener is None:
            self.dlistener = self._bind_data(port)
            if rcvbuf:
                # Accepted sockets inherit it; set before any connection arrives.
                self.dlistener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.dport = self.dlistener.getsockname()[1]
        self._send(reply)

    def _bind_data(self, port):
        if port == 0:
            return listen_on(self.host)
        if port != "x256":
            # a fixed port may be held for a moment by another run
            while True:
                try:
                    return listen_on(self.host, port)
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or self._left() < 5:
                        raise
                    time.sleep(0.05)
        for high in range(200, 250):
            try:
                return listen_on(self.host, high * 256)
            except OSError:
                continue
        raise ScriptError("no free port with a low byte of 0")

    def _accept(self):
        self.dlistener.settimeout(self._left())
        sock, _ = self.dlistener.accept()
        self.data = Conn(sock, self._left, self.dwire)

    def _dsend(self, data, piece, delay, cut_ok):
        piece = piece or len(data) or 1
        self.data.settimeout(self._left())
        try:
            for i in range(0, len(data), piece):
                self.data.sendall(data[i:i + piece])
                if delay:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            if not cut_ok:
                raise

    def _drecv(self, limit, piece, delay, reset_ok, notify):
        got = bytearray()
        end = "limit"
        while limit is None or len(got) < limit:
            self.data.settimeout(self._left())
            want = piece if limit is None else min(piece, limit - len(got))
            try:
                b = self.data.recv(want)
            except ConnectionResetError:
                if not reset_ok:
                    raise
                end = "reset"
                break
            if not b:
                end = self.data.ended
                if end == "close_notify" and notify:
                    self.data.notify()
                break
            got += b
            if delay:
                time.sleep(delay)
        self.uploads.append(bytes(got))
        self.data_ends.append(end)

    def _dclose(self, notify):
        if notify and self.data.tls is not None:
            self.data.notify()
        self.data.close()
        self.data = None

    def _dnotify(self):
        self.data.notify()

    # TLS

    def _handshake(self, conn, context, may_fail):
        try:
            conn.starttls(context)
        except (OSError, ScriptError) as e:
            if not may_fail:
                raise ScriptError("TLS handshake failed: %s" % e)
            self.tls_failures.append(str(e) or type(e).__name__)

    def _starttls(self, context, may_fail):
        self._handshake(self.ctl, context, may_fail)

    def _dstarttls(self, context, may_fail):
        self._handshake(self.data, context, may_fail)

    def _stoptls(self):
        self.ctl.stoptls()

    def _hello(self):
        self.ctl.record()

    def _dhello(self):
        self.data.record()

    def _dreset(self):
        _linger0(self.data)
        self.data.close()
        self.data = None


# --- console texts the client prints --------------------------------------------------------------

BANNER = b"velkftp 1.0 - unattended scripted FTP client\r\n"


def head(timeout=b"5", port=b"{cport}", host=b"127.0.0.1", addr=b"127.0.0.1"):
    """Return what a run prints up to and including "Waiting for connect message...".

    `host` is the address argument as typed, `addr` the address connected to.
    """
    return (BANNER + b"IP=[" + host + b"], PORT=[" + port + b"] TIMEOUT=[" + timeout + b"]\r\n"
            b"Checking for TCP/IP stack...\r\n" + connecting(b"{cport}", addr) +
            b"Waiting for connect message...\r\n")


def connecting(port, addr=b"127.0.0.1"):
    """Return the lines of a successful connection to `addr` (127.0.0.1) at `port`."""
    return (b"Creating socket...\r\nConnecting to [" + addr + b"]:[" + port + b"]...\r\n"
            b"Connected!\r\n")


def shown(raw):
    """Return the reader's echo of the line bytes `raw`: LF dropped, unprintable as numbers."""
    out = bytearray()
    for b in raw:
        if b == 10:
            continue
        out += bytes([b]) if 32 <= b <= 126 else b"[unprintable %d]" % (b - 256 if b > 127 else b)
    return bytes(out)


def reply(echo):
    """Return one reader pass that read the reply line `echo` (as echoed)."""
    return b"Reading control line...>" + echo + b"< Read.\r\n"


def ignored(echo):
    """Return one reader pass over a non-response line."""
    return reply(echo) + b"Ignoring non-response line\r\n"


def sending(cmd):
    """Return the progress line of a command that was sent."""
    return b"Sending >" + cmd + b"<...Sent.\r\n"


READY = b"Server ready!\r\n"
NOT_READY = b"Failed to get FTP connect message!\r\n"
TIMED_OUT = b"\r\nSelect timeout\r\n< error on read:-1\r\n"
SHUT_CONTROL = b"\r\nShutting down control connection...Done\r\n"
SHUT_DATA = b"\r\nShutting down data connection...Done\r\n"
DOWNLOAD_DONE = b"\r\nDownload done. Closing data socket.\r\n"
UPLOAD_DONE = b"\r\nUpload done. Closing data socket.\r\n"


def tail(code, data_open=False):
    """Return the shutdown lines and the final line of a run ending with `code`."""
    return (SHUT_CONTROL + (SHUT_DATA if data_open else b"") +
            b"Exiting with errorlevel %d.\r\n" % code)


def opened(ignored_addr=None, porth=b"{p1}", portl=b"{p2}", port=b"{port}"):
    """Return what follows the echo of a 227 reply that opened the data connection to 127.0.0.1.

    `ignored_addr` is the reply's address as shown when it is not the control peer's.
    """
    out = b"porth=" + porth + b" portl=" + portl + b"\r\n"
    if ignored_addr is not None:
        out += (b"PASV address [" + ignored_addr +
                b"] ignored, using [127.0.0.1] of the control connection.\r\n")
    return (out + b"Connecting data socket to address=[127.0.0.1] port=[" + port + b"]...\r\n" +
            connecting(port))


def pasv_ok(echo=b"227 Entering Passive Mode (127,0,0,1,{p1},{p2})."):
    """Return a pass over the default 227 reply that opened the data connection."""
    return reply(echo) + opened()
