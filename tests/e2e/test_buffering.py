"""What the socket layer's buffers could break: bytes that arrive early, late or not at all.

The layer reads ahead into a receive buffer and gathers data writes into a send buffer; these
runs check that replies are still judged one at a time and in order, that a stall or a reset is
seen exactly where it happens, and that a cut upload never reaches the server as a whole one.
"""

import re

import pytest

from common import HI, PASV_OK, Fifo, data, greeted, upload_start
from fakeftp import (DOWNLOAD_DONE, TIMED_OUT, UPLOAD_DONE, accept, client_gone, close, dclose,
                     dreset, drecv, dsend, ignored, line, pasv, reply, send, sending, sleep, tail)

PASV_LINE = b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n"


# --- control connection -------------------------------------------------------------------------

# server script, arguments, bytes sent, console after "Server ready!", exit code
CONTROL = [
    pytest.param([HI, line(), send(b"331 need pass\r\n530 no\r\n"), line()],
                 ["USER u", "PASS p"], b"USER u\r\nPASS p\r\n",
                 sending(b"USER u") + reply(b"331 need pass") + sending(b"PASS ********") +
                 reply(b"530 no"), 5, id="two replies in one segment, second judged on its own"),
    pytest.param([send(b"220 hi\r\n200 a\r\n250 b\r\n221 c\r\n"), line(), line(), line()],
                 ["NOOP", "CWD x", "QUIT"], b"NOOP\r\nCWD x\r\nQUIT\r\n",
                 sending(b"NOOP") + reply(b"200 a") + sending(b"CWD x") + reply(b"250 b") +
                 sending(b"QUIT") + reply(b"221 c"), 0,
                 id="every reply sent with the greeting, taken one per command"),
    pytest.param([HI, line(), send(b"211-status\r\n text\r\n211 end\r\n200 next\r\n"), line()],
                 ["STAT", "NOOP"], b"STAT\r\nNOOP\r\n",
                 sending(b"STAT") + ignored(b"211-status") + ignored(b" text") +
                 reply(b"211 end") + sending(b"NOOP") + reply(b"200 next"), 0,
                 id="multi-line reply and the next reply in one segment"),
    pytest.param([HI, line(), send(b"200 ok\r\n25"), line(), send(b"0 next\r\n")],
                 ["NOOP", "CWD x"], b"NOOP\r\nCWD x\r\n",
                 sending(b"NOOP") + reply(b"200 ok") + sending(b"CWD x") + reply(b"250 next"), 0,
                 id="settling line, then the start of the next line stays"),
    pytest.param([HI, line(), send(b"200 a\r\n200 b\r\n"), close()],
                 ["NOOP", "NOOP", "NOOP"], b"NOOP\r\nNOOP\r\nNOOP\r\n",
                 sending(b"NOOP") + reply(b"200 a") + sending(b"NOOP") + reply(b"200 b") +
                 sending(b"NOOP") + b"Reading control line...>< line too short\r\n", 4,
                 id="end of stream seen only after the buffered line"),
    pytest.param([HI, line(), send(b"200 a\r\n200 b")],
                 ["NOOP", "NOOP"], b"NOOP\r\nNOOP\r\n",
                 sending(b"NOOP") + reply(b"200 a") + sending(b"NOOP") +
                 b"Reading control line...>200 b" + TIMED_OUT, 4,
                 id="time-out seen only after the buffered bytes"),
    pytest.param([HI, line(), pasv(), line(),
                  send(b"150 go\r\n226 done\r\n"), accept(), dsend(data(2500)), dclose()],
                 ["PASV", "-f", "RETR f"], b"PASV\r\nRETR f\r\n",
                 PASV_OK + b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                 reply(b"150 go") + b"Writing to f...#1000#1000#500" + DOWNLOAD_DONE +
                 reply(b"226 done"), 0, id="226 sent with the 150 waits out the download"),
    pytest.param([HI, line(), pasv(PASV_LINE + b"150 go\r\n"), line(),
                  accept(), dsend(data(2500)), dclose(), send(b"226 done\r\n")],
                 ["PASV", "-f", "RETR f"], b"PASV\r\nRETR f\r\n",
                 PASV_OK + b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                 reply(b"150 go") + b"Writing to f...#1000#1000#500" + DOWNLOAD_DONE +
                 reply(b"226 done"), 0, id="150 sent with the 227 answers the RETR"),
]


@pytest.mark.parametrize("script, args, sent, out, code", CONTROL)
def test_replies_arriving_together(velk, script, args, sent, out, code):
    r = velk.session(script, args, timeout="1")
    r.check(greeted(b"1") + out + tail(code), code, sent)
    if "-f" in args:
        assert velk.read("f") == data(2500)


# --- data connection --------------------------------------------------------------------------

def test_stall_after_partial_chunk_across_segments(velk):
    # Chunk 2 is made of two segments; the partial chunk 3 arrives on its own and then stalls.
    payload = data(2300, 3)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              dsend(payload[:1500]), sleep(0.2), dsend(payload[1500:])]
    r = velk.session(script, ["PASV", "-f", "RETR f"], timeout="1")
    r.check(greeted(b"1") + PASV_OK + b"Next transfer will recieve filename:f.\r\n" +
            sending(b"RETR f") + reply(b"150 go") + b"Writing to f...#1000#1000"
            b"\r\nSelect timeout\r\nerror reading from data socket\r\n" + DOWNLOAD_DONE +
            tail(14), 14, b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == payload, "every byte read is written, the stalled chunk's too"


def test_server_stops_reading_upload_gives_18_and_reset(velk):
    payload = data(24 * 1024 * 1024, 4)
    velk.write("big", payload)
    # The server reads nothing until the client has ended, then sees how the stream ended.
    script = [HI, line(), pasv(rcvbuf=65536), line(), send(b"150 go\r\n"), accept(),
              client_gone(), drecv(reset_ok=True)]
    # the failure also ends the run: the QUIT after it is never sent
    r = velk.session(script, ["PASV", "+big", "STOR big", "QUIT"], timeout="1")
    start = r.fill(upload_start(b"big"))
    assert r.out.startswith(start), r.out[:3000]
    rest = r.out[len(start):]
    m = re.fullmatch(rb"((?:#1000)+)\r\nSelect timeout\r\nError writing to data socket!" +
                     re.escape(UPLOAD_DONE + tail(18)), rest)
    assert m, rest[-300:]
    assert r.code == 18
    assert r.sent == b"PASV\r\nSTOR big\r\n"
    assert r.server.error is None, r.server.error
    assert r.server.data_ends == ["reset"], "a cut upload must not end with a clean close"
    got = r.uploads[0]
    assert 0 < len(got) <= 1000 * m.group(1).count(b"#") and got == payload[:len(got)]


def test_negative_timeout_upload_waits_for_a_slow_server(velk):
    # Every wait is refused, so each write is made all the same and must block until the server
    # takes data: while it reads nothing, and at the close while it reads slowly.
    payload = data(4 * 1024 * 1024, 6)
    velk.write("big", payload)
    script = [HI, line(), pasv(rcvbuf=65536), line(), send(b"150 go\r\n"),
              accept(), sleep(0.5), drecv(piece=32768, delay=0.005), send(b"226 done\r\n")]
    r = velk.session(script, ["PASV", "+big", "STOR big"], timeout="32768")
    r.check(upload_start(b"big", timeout=b"-32768") + b"#1000" * 4194 + b"#304" + UPLOAD_DONE +
            reply(b"226 done") + tail(0), 0, b"PASV\r\nSTOR big\r\n")
    assert r.server.data_ends == ["eof"]
    assert r.uploads == [payload]


# A source that stalls (a FIFO here) must not have what it gave held back for a batch to fill:
# the FIFO gives 5000 bytes and waits, and the server must get them all before the FIFO goes
# on; then the same for a lone 1000 bytes. Then the server either takes the rest, or resets,
# which the client meets when the close sends what it holds.
# server steps once the FIFO has given the rest, console after the marks of the first 6000
# bytes, exit code, what the server took, how its streams ended
STALLING = [
    pytest.param([drecv(), send(b"226 done\r\n")],
                 b"#500" + UPLOAD_DONE + reply(b"226 done") + tail(0), 0, [5000, 1000, 500],
                 ["limit", "limit", "eof"], id="the rest follows, and ends cleanly"),
    # the reset came while the client waited for its source: the next write meets it
    pytest.param([], b"#500Error writing to data socket!" + UPLOAD_DONE + tail(19), 19,
                 [5000, 1000], ["limit", "limit"], id="a reset while the source waits gives 19"),
]


@pytest.mark.parametrize("after, out, code, taken, ends", STALLING)
def test_upload_from_a_stalling_source(velk, after, out, code, taken, ends):
    payload = data(6500, 5)
    fifo = Fifo(velk.path("fifo"))
    reset = [dreset()] if code else []
    script = ([HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(),
               fifo.write(payload[:5000]), drecv(limit=5000),
               fifo.write(payload[5000:6000]), drecv(limit=1000)] + reset +
              [fifo.write(payload[6000:], last=True)] + after)
    r = velk.session(script, ["PASV", "+fifo", "STOR f"], timeout="1")
    r.check(upload_start(b"fifo", b"STOR f") + b"#1000" * 6 + out, code, b"PASV\r\nSTOR f\r\n")
    assert [len(u) for u in r.uploads] == taken
    assert b"".join(r.uploads) == payload[:sum(taken)]
    assert r.server.data_ends == ends


def test_upload_from_a_source_that_pauses_while_the_server_lags(velk):
    # The server reads slowly, so when the FIFO has given its 3 MB and waits, the system's
    # buffers are full and the client holds the end of it: it must keep sending that while
    # the FIFO waits, not hold it until the FIFO goes on.
    payload = data(3000500, 7)
    fifo = Fifo(velk.path("fifo"))
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              fifo.feed(payload[:3000000]), drecv(limit=3000000, delay=0.01),
              fifo.write(payload[3000000:], last=True), drecv(), send(b"226 done\r\n")]
    r = velk.session(script, ["PASV", "+fifo", "STOR f"], timeout="1")
    r.check(upload_start(b"fifo", b"STOR f") + b"#1000" * 3000 + b"#500" + UPLOAD_DONE +
            reply(b"226 done") + tail(0), 0, b"PASV\r\nSTOR f\r\n")
    assert r.uploads == [payload[:3000000], payload[3000000:]]
    assert r.server.data_ends == ["limit", "eof"]
