"""Fault injection: servers that close, stall, drip, reset or flood at awkward moments.

Every run must end within its time-outs with a status from the table and no signal (conftest
checks the hang bound, signals and stderr); the console is compared byte for byte.
"""

import os
import re

import pytest

from common import (HI, PASV_OK, PROMPT, TOO_SHORT, data, greeted, marks, printable_only,
                    upload_start)
from fakeftp import (DOWNLOAD_DONE, NOT_READY, READY, TIMED_OUT, UPLOAD_DONE, accept, close,
                     dclose, dreset, drecv, drip, dsend, head, ignored, line, pasv, reply, reset,
                     send, sending, shown, tail)


# --- control connection: floods ---------------------------------------------------------------

def test_multi_line_reply_of_100000_lines(velk):
    body = b"".join(b"220-line %d of the banner\r\n" % i for i in range(100000))
    r = velk.session([send(b"220-start\r\n" + body + b"220 end\r\n"), line(),
                      send(b"221 bye\r\n")], ["QUIT"], timeout="2")
    passes = ignored(b"220-start") + b"".join(
        ignored(b"220-line %d of the banner" % i) for i in range(100000))
    r.check(head(b"2") + passes + reply(b"220 end") + READY + sending(b"QUIT") +
            reply(b"221 bye") + tail(0), 0, b"QUIT\r\n")


def test_line_of_10_mb_without_cr_then_close(velk):
    # LF is dropped by the reader, so the pattern leaves it out to keep the echo one-to-one.
    pattern = bytes(range(32, 127))
    text = b"220 " + (pattern * (10 * 1024 * 1024 // len(pattern) + 1))[:10 * 1024 * 1024]
    r = velk.session([send(text), close()], ["NOOP"], timeout="2")
    r.check(head(b"2") + PROMPT + text + TOO_SHORT + NOT_READY + tail(4), 4, b"")


def model_greeting(stream, closed):
    """Return (console after head, status) of the reader and interpreter on a greeting stream.

    Covers what a run without commands and without a pending transfer does; fails on a 227,
    whose parsing this model leaves out.
    """
    out, pos = bytearray(), 0
    while True:
        out += PROMPT
        cr = stream.find(b"\r", pos)
        if cr < 0:
            out += shown(stream[pos:])
            out += TOO_SHORT if closed else TIMED_OUT
            return bytes(out + NOT_READY), 4
        text = stream[pos:cr].replace(b"\n", b"")
        out += shown(text)
        pos = cr + 1
        if len(text) < 4:
            return bytes(out + TOO_SHORT + NOT_READY), 4
        out += b"< Read.\r\n"
        if not (all(48 <= c <= 57 for c in text[:3]) and text[3] == 32):
            out += b"Ignoring non-response line\r\n"
            continue
        code = int(text[:3])
        assert code != 227, "model does not parse 227 replies; pick another seed"
        if code >= 400:
            return bytes(out + NOT_READY), 5
        if code in (125, 150):
            return bytes(out + b"Copy direction and filename not specified!\r\n" + NOT_READY), 7
        if code == 332:
            return bytes(out + NOT_READY), 6
        if code >= 200:
            return bytes(out + READY), 0


@pytest.mark.parametrize("seed, strip_cr", [(1, False), (2, False), (3, False), (4, True)],
                         ids=["seed 1", "seed 2", "seed 3", "no CR at all"])
def test_one_mb_of_random_bytes_as_greeting(velk, seed, strip_cr):
    stream = data(1024 * 1024, seed)
    if strip_cr:
        stream = stream.replace(b"\r", b"")
    # The client may stop reading long before the end and leave.
    script = [send(stream, cut_ok=True)] + ([close()] if strip_cr else [])
    r = velk.session(script, [], timeout="1")
    passes, code = model_greeting(stream, closed=strip_cr)
    assert printable_only(r.out), "raw byte from the server on the console"
    r.check(head(b"1") + passes + tail(code), code, b"")


# --- downloads ----------------------------------------------------------------------------------

# server's steps after the 150 of a RETR, console after "Writing to f...", exit code, file after
DOWNLOAD_FAULTS = [
    pytest.param([accept(), dsend(data(1500)), dclose(), close()],
                 b"#1000#500" + DOWNLOAD_DONE + PROMPT + TOO_SHORT, 4, data(1500),
                 id="server gone mid-download: cut download is not success"),
    pytest.param([accept(), dsend(data(1500)), close(), dsend(data(1000, 2)), dclose()],
                 b"#1000#1000#500" + DOWNLOAD_DONE + PROMPT + TOO_SHORT, 4,
                 data(1500) + data(1000, 2), id="control closed mid-download"),
    pytest.param([accept(), dsend(data(1500)), reset(), dsend(data(1000, 2)), dclose()],
                 b"#1000#1000#500" + DOWNLOAD_DONE + PROMPT + b"< error on read:-1\r\n", 4,
                 data(1500) + data(1000, 2), id="control reset mid-download"),
    pytest.param([accept(), dsend(data(1500)), dclose()],
                 b"#1000#500" + DOWNLOAD_DONE + PROMPT + TIMED_OUT, 4, data(1500),
                 id="stall before the final reply"),
    pytest.param([accept(), dsend(data(1500)), dclose(), send(b"226 do")],
                 b"#1000#500" + DOWNLOAD_DONE + PROMPT + b"226 do" + TIMED_OUT, 4, data(1500),
                 id="stall inside the final reply"),
    pytest.param([accept(), dsend(data(1500)), dclose(), send(b"226 do"), close()],
                 b"#1000#500" + DOWNLOAD_DONE + PROMPT + b"226 do" + TOO_SHORT, 4, data(1500),
                 id="close inside the final reply"),
    pytest.param([accept(), dsend(data(30), piece=1, delay=0.05), dclose(),
                  drip(b"226 done\r\n")],
                 b"#30" + DOWNLOAD_DONE + reply(b"226 done"), 0, data(30),
                 id="chunk and final reply dripped a byte per 50 ms"),
    pytest.param([], b"\r\nSelect timeout\r\nerror reading from data socket\r\n" + DOWNLOAD_DONE,
                 14, b"", id="data connection queued but never accepted"),
]


@pytest.mark.parametrize("steps, out, code, left", DOWNLOAD_FAULTS)
def test_download_faults(velk, steps, out, code, left):
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n")] + steps
    r = velk.session(script, ["PASV", "-f", "RETR f"], timeout="1")
    r.check(greeted(b"1") + PASV_OK + b"Next transfer will recieve filename:f.\r\n" +
            sending(b"RETR f") + reply(b"150 go") + b"Writing to f..." + out + tail(code), code,
            b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == left


# --- uploads ------------------------------------------------------------------------------------

def test_upload_control_closed_mid_upload(velk):
    payload = data(600007, 5)
    velk.write("up", payload)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(limit=100000),
              close(), drecv()]
    r = velk.session(script, ["PASV", "+up", "STOR up"], timeout="1")
    r.check(upload_start(b"up") + marks(len(payload)) + UPLOAD_DONE + PROMPT + TOO_SHORT +
            tail(4), 4, b"PASV\r\nSTOR up\r\n")
    assert r.uploads == [payload[:100000], payload[100000:]]
    assert r.server.data_ends == ["limit", "eof"]


# how the server ends the data connection once it has 100000 bytes, its receive buffer
@pytest.mark.parametrize("end, rcvbuf", [(dclose, None), (dreset, 65536)], ids=["close", "reset"])
def test_upload_cut_by_the_server_gives_19(velk, end, rcvbuf):
    # Large enough that the client is still sending when the connection ends.
    payload = data(24 * 1024 * 1024, 6)
    velk.write("big", payload)
    script = [HI, line(), pasv(rcvbuf=rcvbuf), line(), send(b"150 go\r\n"), accept(),
              drecv(limit=100000), end()]
    r = velk.session(script, ["PASV", "+big", "STOR big", "QUIT"], timeout="1")
    start = r.fill(upload_start(b"big"))
    assert r.out.startswith(start), r.out[:3000]
    rest = r.out[len(start):]
    assert re.fullmatch(rb"(#1000)+Error writing to data socket!" +
                        re.escape(UPLOAD_DONE + tail(19)), rest), rest[-300:]
    assert r.code == 19
    assert r.sent == b"PASV\r\nSTOR big\r\n"
    assert r.uploads == [payload[:100000]]
    assert r.server.error is None, r.server.error


# --- descriptors ----------------------------------------------------------------------------------

def test_transfers_with_200_descriptors_open(velk):
    up, down = data(2500, 7), data(3500, 8)
    velk.write("up", up)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(),
              send(b"226 stored\r\n"), line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              dsend(down), dclose(), send(b"226 sent\r\n")]
    fds = [os.open(os.devnull, os.O_RDONLY) for _ in range(200)]
    try:
        r = velk.session(script, ["PASV", "+up", "STOR up", "PASV", "-down", "RETR down"],
                         timeout="1", pass_fds=fds)
    finally:
        for fd in fds:
            os.close(fd)
    r.check(upload_start(b"up") + b"#1000#1000#500" + UPLOAD_DONE + reply(b"226 stored") +
            PASV_OK + b"Next transfer will recieve filename:down.\r\n" + sending(b"RETR down") +
            reply(b"150 go") + b"Writing to down...#1000#1000#1000#500" + DOWNLOAD_DONE +
            reply(b"226 sent") + tail(0), 0, b"PASV\r\nSTOR up\r\nPASV\r\nRETR down\r\n")
    assert r.uploads == [up]
    assert velk.read("down") == down
