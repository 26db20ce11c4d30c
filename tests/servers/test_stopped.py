"""Uploads stopped by a signal before any of their data flowed, against vsftpd: the data
connection must end with a reset, so that the server never takes the empty stream for a whole
upload.

vsftpd empties the file when it takes the STOR, before its 150, so what it keeps cannot tell;
its log can: a reset upload is logged FAIL UPLOAD, a closed one OK UPLOAD. Under TLS vsftpd
fails both (OpenSSL 3 reports the missing close_notify), so there its TLS debug lines tell how
the data connection ended. pyftpdlib takes a reset for the end of an upload, as it takes a
close, and can give no verdict here.
"""

import errno
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import (HANG_BOUND, OPEN, TIMEOUT, Relay, echo, exchange, greeted, logged_uploads,
                      login, login_text, normalize, passive, protected, reply, secured)
from common import BIN

OLD = b"the server's copy before the run\n" * 40
LOCAL = b"local data that must not reach the server\n" * 100

# how each signal ends the console: SIGKILL leaves what had been written out
ENDING = {signal.SIGKILL: b"", signal.SIGTERM: b"\r\nRun stopped by SIGTERM.\r\n"}

# where the run is stopped: in the open of a FIFO source that no one writes, once the 150 (and
# under TLS the data connection's handshake) came; or waiting for the 150, which a relay holds
# back. Under TLS only the first: the handshake waits for the 150, and vsftpd stores nothing
# when it fails. Only TLS 1.2: a TLS 1.3 server's session tickets, left unread on the data
# connection, make the system reset it whatever the client does.
STOPS = [
    pytest.param("fifo", None, signal.SIGKILL, id="kill-in-open-of-source"),
    pytest.param("fifo", None, signal.SIGTERM, id="term-in-open-of-source"),
    pytest.param("150", None, signal.SIGKILL, id="kill-waiting-for-150"),
    pytest.param("150", None, signal.SIGTERM, id="term-waiting-for-150"),
    pytest.param("fifo", "1.2", signal.SIGKILL, id="tls12-kill-in-open-of-source"),
    pytest.param("fifo", "1.2", signal.SIGTERM, id="tls12-term-in-open-of-source"),
]


def wait_until(done, what):
    """Wait until done() is true; fail after HANG_BOUND seconds, saying what did not come."""
    deadline = time.monotonic() + HANG_BOUND
    while not done():
        assert time.monotonic() < deadline, "%s did not come in %ds" % (what, HANG_BOUND)
        time.sleep(0.01)


def data_connection_ends(server):
    """Return the errno of each failed TLS call vsftpd logs (debug_ssl), and whether it logged
    a data connection that ended without close_notify."""
    text = server.log.read_text(errors="replace")
    errnos = [int(n) for n in re.findall(r'"SSL ret: \d+, SSL error: [^"]*, errno: (\d+)"', text)]
    return errnos, "DATA connection terminated without SSL shutdown" in text


@pytest.mark.parametrize("moment, top, sig", STOPS)
def test_upload_stopped_before_its_data_is_reset(start_server, start_ftps, client_dir, moment,
                                                 top, sig):
    server = start_ftps("vsftpd", top) if top else start_server("vsftpd")
    server.put("up.bin", OLD).chmod(0o666)  # the login may replace it
    relay = None
    if moment == "fifo":
        os.mkfifo(client_dir / "src")
    else:
        (client_dir / "src").write_bytes(LOCAL)
        relay = Relay(server.port, hold=lambda chunk: re.search(rb"(^|\n)150 ", chunk))
    seen = relay.view(server) if relay else server
    secure = ["PBSZ 0", "PROT P"] if top else []
    commands = ((["AUTH TLS"] if top else []) + login("anonymous") + secure +
                ["TYPE I", "PASV", "+src", "STOR up.bin", "QUIT"])
    stopped = (greeted("args") + (secured("AUTH TLS", seen) if top else b"") +
               login_text("anonymous") +
               b"".join(exchange(c, echo(200)) for c in secure + ["TYPE I"]) +
               passive("+", "src") + exchange("STOR up.bin"))
    if moment == "fifo":
        stopped += reply(OPEN) + (protected(server) if top else b"")
    else:
        stopped += b"Reading control line...>"
    console = client_dir / "console"
    with open(console, "wb") as out:
        proc = subprocess.Popen([BIN, "127.0.0.1", str(seen.port), TIMEOUT] + commands,
                                cwd=client_dir, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.PIPE)
    try:
        # the console is written out before each wait that blocks
        wait_until(lambda: len(normalize(console.read_bytes(), seen)) >= len(stopped) or
                   proc.poll() is not None, "the wait to stop the run in")
        if relay is not None:
            wait_until(relay.held.is_set, "vsftpd's 150")
        assert normalize(console.read_bytes(), seen) == stopped
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=HANG_BOUND)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if relay is not None:
        relay.wait()
    assert proc.returncode == -sig
    assert err == b""
    assert normalize(console.read_bytes(), seen) == stopped + ENDING[sig]
    assert logged_uploads(server, "up.bin") == ["FAIL"]
    if top:
        # vsftpd's close_notify, sent after its read failed, could not go out (EPIPE) or the
        # read itself saw the reset (ECONNRESET); it never saw the stream just end
        errnos, unclean_close = data_connection_ends(server)
        assert not unclean_close
        assert errnos and set(errnos) <= {errno.EPIPE, errno.ECONNRESET}, errnos
    # vsftpd emptied its copy for the STOR; nothing of the local file reached it
    assert (server.work / "up.bin").read_bytes() == b""
