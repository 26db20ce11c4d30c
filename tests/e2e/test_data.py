"""Data side end to end: passive replies, downloads, uploads and their failures."""

import os
import re

import pytest

from common import (HI, PASV_OK, PROMPT, Fifo, cannot, data, greeted, loopback_only, marks,
                    upload_start)
from fakeftp import (DOWNLOAD_DONE, TIMED_OUT, UPLOAD_DONE, accept, dclose, dreset, drecv, dsend,
                     client_gone, line, opened, pasv, reply, send, sending, sleep, tail)


def download_script(payload, start=b"150 go\r\n", piece=None, delay=0.0):
    """Return the script of PASV, RETR with a download of `payload`, then 226."""
    return [HI, line(), pasv(), line(), send(start), accept(), dsend(payload, piece, delay),
            dclose(), send(b"226 done\r\n")]


def upload_script(start=b"150 go\r\n", piece=65536, delay=0.0):
    """Return the script of PASV, STOR with an upload recorded until the client closes, 226."""
    return [HI, line(), pasv(), line(), send(start), accept(), drecv(piece=piece, delay=delay),
            send(b"226 done\r\n")]


# --- byte-exact transfers -----------------------------------------------------------------------

SIZES = [0, 1, 999, 1000, 1001, 2500, 3 * 1024 * 1024 + 17]


@pytest.mark.parametrize("n", SIZES)
def test_download(velk, n):
    payload = data(n, n)
    r = velk.session(download_script(payload), ["PASV", "-f.bin", "RETR f.bin"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:f.bin.\r\n" +
            sending(b"RETR f.bin") + reply(b"150 go") + b"Writing to f.bin..." + marks(n) +
            DOWNLOAD_DONE + reply(b"226 done") + tail(0), 0, b"PASV\r\nRETR f.bin\r\n")
    assert velk.read("f.bin") == payload


@pytest.mark.parametrize("n", SIZES)
def test_upload(velk, n):
    payload = data(n, n + 7)
    velk.write("f.bin", payload)
    r = velk.session(upload_script(), ["PASV", "+f.bin", "STOR f.bin"])
    r.check(greeted() + PASV_OK + b"Next transfer will send filename:f.bin.\r\n" +
            sending(b"STOR f.bin") + reply(b"150 go") + b"Reading from f.bin..." + marks(n) +
            UPLOAD_DONE + reply(b"226 done") + tail(0), 0, b"PASV\r\nSTOR f.bin\r\n")
    assert r.uploads == [payload]


def test_download_in_100_byte_pieces_still_marks_1000s(velk):
    payload = data(2500)
    r = velk.session(download_script(payload, b"125 open\r\n", piece=100, delay=0.002),
                     ["PASV", "-f", "RETR f"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:f.\r\n" +
            sending(b"RETR f") + reply(b"125 open") + b"Writing to f...#1000#1000#500" +
            DOWNLOAD_DONE + reply(b"226 done") + tail(0), 0, b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == payload


def test_upload_to_slow_reader(velk):
    payload = data(4 * 1024 * 1024 + 3)
    velk.write("f", payload)
    r = velk.session(upload_script(b"125 open\r\n", piece=16384, delay=0.001),
                     ["PASV", "+f", "STOR f"], timeout="2")
    r.check(greeted(b"2") + PASV_OK +
            b"Next transfer will send filename:f.\r\n" + sending(b"STOR f") +
            reply(b"125 open") + b"Reading from f..." + marks(len(payload)) + UPLOAD_DONE +
            reply(b"226 done") + tail(0), 0, b"PASV\r\nSTOR f\r\n")
    assert r.uploads == [payload]


def test_time_out_bounds_each_wait_not_the_transfer(velk):
    payload = data(3000)
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept()]
    for i in range(0, 3000, 1000):
        script += [dsend(payload[i:i + 1000]), sleep(0.6)]
    script += [dclose(), send(b"226 done\r\n")]
    r = velk.session(script, ["PASV", "-f", "RETR f"], timeout="1")
    r.check(greeted(b"1") + PASV_OK +
            b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
            reply(b"150 go") + b"Writing to f...#1000#1000#1000" + DOWNLOAD_DONE +
            reply(b"226 done") + tail(0), 0, b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == payload


def test_download_replaces_existing_file(velk):
    velk.write("f", b"old contents that are longer")
    r = velk.session(download_script(b"new"), ["PASV", "-f", "RETR f"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:f.\r\n" +
            sending(b"RETR f") + reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE +
            reply(b"226 done") + tail(0), 0, b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == b"new"


def test_later_announcement_replaces_earlier(velk):
    velk.write("b", b"bee")
    r = velk.session(upload_script(), ["PASV", "-a", "+b", "STOR b"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:a.\r\n"
            b"Next transfer will send filename:b.\r\n" + sending(b"STOR b") + reply(b"150 go") +
            b"Reading from b...#3" + UPLOAD_DONE + reply(b"226 done") + tail(0), 0,
            b"PASV\r\nSTOR b\r\n")
    assert r.uploads == [b"bee"]
    assert not os.path.exists(velk.path("a"))


def test_each_transfer_with_its_own_pasv(velk):
    velk.write("up", data(1500))
    script = [HI, line(), send(b"200 binary\r\n"), line(), pasv(), line(), send(b"150 go\r\n"),
              accept(), drecv(), send(b"226 stored\r\n"), line(), pasv(), line(),
              send(b"150 go\r\n"), accept(), dsend(data(1500)), dclose(),
              send(b"226 sent\r\n"), line(), send(b"221 bye\r\n")]
    r = velk.session(script, ["TYPE I", "PASV", "+up", "STOR up", "PASV", "-back", "RETR up",
                              "QUIT"])
    r.check(greeted() + sending(b"TYPE I") + reply(b"200 binary") + PASV_OK +
            b"Next transfer will send filename:up.\r\n" + sending(b"STOR up") +
            reply(b"150 go") + b"Reading from up...#1000#500" + UPLOAD_DONE +
            reply(b"226 stored") + PASV_OK + b"Next transfer will recieve filename:back.\r\n" +
            sending(b"RETR up") + reply(b"150 go") + b"Writing to back...#1000#500" +
            DOWNLOAD_DONE + reply(b"226 sent") + sending(b"QUIT") + reply(b"221 bye") + tail(0),
            0, b"TYPE I\r\nPASV\r\nSTOR up\r\nPASV\r\nRETR up\r\nQUIT\r\n")
    assert r.uploads == [data(1500)]
    assert velk.read("back") == data(1500)


def test_second_150_after_finished_transfer_gives_7(velk):
    script = download_script(b"abc")[:-1] + [send(b"150 again\r\n")]
    r = velk.session(script, ["PASV", "-f", "RETR f"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:f.\r\n" +
            sending(b"RETR f") + reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE +
            reply(b"150 again") + b"Copy direction and filename not specified!\r\n" + tail(7), 7,
            b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == b"abc"


def test_final_reply_5xx_after_transfer_gives_5(velk):
    script = download_script(b"abc")[:-1] + [send(b"451 aborted\r\n")]
    r = velk.session(script, ["PASV", "-f", "RETR f", "QUIT"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:f.\r\n" +
            sending(b"RETR f") + reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE +
            reply(b"451 aborted") + tail(5), 5, b"PASV\r\nRETR f\r\n")


# --- passive replies ----------------------------------------------------------------------------

# 227 line (placeholders from FakeFTP.values()), listener port option, lines after the echo,
# exit code; rows with code 0 open the data connection to 127.0.0.1
PASV_SHAPES = [
    pytest.param(b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).", 0, opened(), 0,
                 id="control peer named"),
    pytest.param(b"227 Entering Passive Mode (10,0,0,5,{p1},{p2}).", 0, opened(b"10.0.0.5"), 0,
                 id="other address ignored"),
    pytest.param(b"227 Entering Passive Mode (255,255,255,255,255,255)", 65535,
                 opened(b"255.255.255.255", b"255", b"255", b"65535"), 0,
                 id="15-character address, port 65535"),
    pytest.param(b"227 ok (10,0,0,5,{p1x},{p2})", 0, opened(b"10.0.0.5", porth=b"{p1x}"), 0,
                 id="porth of 256 and more shifted out"),
    pytest.param(b"227 ok (10,0,0,5,{p1w},{p2})", 0, opened(b"10.0.0.5"), 0,
                 id="porth digits wrap in 16 bits"),
    pytest.param(b"227 ok (127,0,0,1,{p1},)", "x256", opened(portl=b"0"), 0,
                 id="empty low field"),
    pytest.param(b"227 ok (127,0,0,1,{p1},{p2}) (10,0,0,5,1,2) trailing", 0, opened(), 0,
                 id="text after ) not looked at"),
    pytest.param(b"227 a,b,c,d,{p1},{p2}) (127,0,0,1,9,9)", 0, opened(), 0,
                 id="four commas in lead text"),
    # the empty label keeps even a resolver that is asked from sending a query
    pytest.param(b"227 ok (host,,x,y,{p1},{p2})", 0, opened(b"host..x.y"), 0,
                 id="letters in address"),
    pytest.param(b"227 ok (10,\t,\x1b,\xe9,{p1},{p2})", 0,
                 opened(b"10.[unprintable 9].[unprintable 27].[unprintable -23]"), 0,
                 id="unprintable bytes in address"),
    pytest.param(b"227 " + b"A" * 56 + b"(127,0,0,1,{p1z},{p2z})", 0, opened(), 0,
                 id="79 characters fit"),
    # failures: nothing is connected
    pytest.param(b"227 " + b"A" * 57 + b"(127,0,0,1,{p1z},{p2z})", 0,
                 b"Error parsing port in PASV command!\r\n", 10, id="cut at 79 before )"),
    pytest.param(b"227 " + b"A" * 67 + b"(127,0,0,1,{p1z},{p2z})", 0,
                 b"Only 2 commas before end of input string.\r\n"
                 b"Error parsing address in PASV command!\r\n", 9, id="cut at 79 in address"),
    pytest.param(b"227 Entering Passive Mode, (10,0,0,5,3,20)", None,
                 b"Error parsing port in PASV command!\r\n", 10, id="comma before ("),
    pytest.param(b"227 Entering Passive Mode 10,0,0,5,3,20", None,
                 b"'(' not found!\r\nError parsing address in PASV command!\r\n", 9,
                 id="no parenthesis"),
    pytest.param(b"227 Entering Passive Mode (10,0,0)", None,
                 b"Only 2 commas before end of input string.\r\n"
                 b"Error parsing address in PASV command!\r\n", 9, id="three fields"),
    pytest.param(b"227 x ()", None,
                 b"Only 0 commas before end of input string.\r\n"
                 b"Error parsing address in PASV command!\r\n", 9, id="empty list"),
    pytest.param(b"227 x (255, 255,255,255,3,20)", None,
                 b"Address Field too long.\\r\nError parsing address in PASV command!\r\n", 9,
                 id="16-character address"),
    pytest.param(b"227 x (1234567890123456", None,
                 b"Address Field too long.\\r\nError parsing address in PASV command!\r\n", 9,
                 id="16 characters without commas"),
    pytest.param(b"227 x (10, 0, 0, 5, 4, 1)", None,
                 b"Error parsing port in PASV command!\r\n", 10, id="spaces after commas"),
    pytest.param(b"227 x (10,0,0,5,0,0)", None,
                 b"porth=0 portl=0\r\nError parsing port in PASV command!\r\n", 10, id="port 0"),
    pytest.param(b"227 x (10,0,0,5,,)", None,
                 b"porth=0 portl=0\r\nError parsing port in PASV command!\r\n", 10,
                 id="empty port fields"),
    pytest.param(b"227 x (10,0,0,5,256,0)", None,
                 b"porth=256 portl=0\r\nError parsing port in PASV command!\r\n", 10,
                 id="porth 256 gives port 0"),
    pytest.param(b"227 x (10,0,0,5,1,2", None,
                 b"Error parsing port in PASV command!\r\n", 10, id="no )"),
    pytest.param(b"227 x (10,0,0,5,1,2x)", None,
                 b"Error parsing port in PASV command!\r\n", 10, id="junk before )"),
    pytest.param(b"227 x (10,0,0,5,1;2)", None,
                 b"Error parsing port in PASV command!\r\n", 10, id="no comma in port"),
]


@pytest.mark.parametrize("reply_line, port, after, code", PASV_SHAPES)
def test_pasv_shapes(velk, reply_line, port, after, code):
    if port is None:
        script = [HI, line(), send(reply_line + b"\r\n")]
    else:
        script = [HI, line(), pasv(reply_line + b"\r\n", port=port)]
    if code == 0:
        # the connection is really made: a download over it proves it
        script += [line(), send(b"150 go\r\n"), accept(), dsend(b"xyz"), dclose(),
                   send(b"226 done\r\n")]
        rest = (b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
                reply(b"150 go") + b"Writing to f...#3" + DOWNLOAD_DONE + reply(b"226 done"))
        sent = b"PASV\r\nRETR f\r\n"
    else:
        rest = b""
        sent = b"PASV\r\n"
    echo = reply_line.replace(b"\t", b"[unprintable 9]").replace(
        b"\x1b", b"[unprintable 27]").replace(b"\xe9", b"[unprintable -23]")
    # Most replies name an address off the machine, which the client must never try.
    r = loopback_only(lambda: velk.session(script, ["PASV", "-f", "RETR f"]))
    r.check(greeted() + sending(b"PASV") + reply(echo) + after + rest + tail(code), code, sent)
    if code == 0:
        assert velk.read("f") == b"xyz"


def test_pasv_connection_refused_gives_11(velk):
    script = [HI, line(), pasv(port="closed")]
    r = velk.session(script, ["PASV", "-f", "RETR f"])
    r.check(greeted() + sending(b"PASV") +
            reply(b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).") +
            b"porth={p1} portl={p2}\r\n"
            b"Connecting data socket to address=[127.0.0.1] port=[{port}]...\r\n"
            b"Creating socket...\r\nConnecting to [127.0.0.1]:[{port}]...\r\n"
            b"Connection Error: Connection refused\r\nError connecting data socket!\r\n" +
            tail(11), 11, b"PASV\r\n")


def test_second_pasv_while_open_gives_8(velk):
    r = velk.session([HI, line(), pasv(), line(), pasv()], ["PASV", "PASV", "NOOP"])
    r.check(greeted() + PASV_OK + sending(b"PASV") +
            reply(b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).") +
            b"Bad state, data socket already open!\r\n" + tail(8, data_open=True), 8,
            b"PASV\r\nPASV\r\n")


# --- transfer failures --------------------------------------------------------------------------

def test_no_pasv_download_gives_12(velk):
    r = velk.session([HI, line(), send(b"150 go\r\n")], ["-f", "RETR f"])
    r.check(greeted() + b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
            reply(b"150 go") + b"No data channel open yet. Use PASV first.\r\n" + tail(12), 12,
            b"RETR f\r\n")
    assert not os.path.exists(velk.path("f"))


def test_no_pasv_upload_gives_12(velk):
    # The local file is there (a missing one fails first, with 16): only the data connection
    # is missing. Sent, the STOR may be answered 150 (pyftpdlib) and empty the server's copy,
    # so it is not sent.
    velk.write("f", b"local")
    r = velk.session([HI, client_gone()], ["+f", "STOR f"])
    r.check(greeted() + b"Next transfer will send filename:f.\r\n" +
            b"No data channel open yet. Use PASV first.\r\n" + tail(12), 12, b"")
    assert velk.read("f") == b"local"


# announcement, console of the failed transfer, exit code
OPEN_FAILURES = [
    pytest.param("-nodir/f", b"recieve filename:nodir/f", b"error creating file nodir/f.\r\n",
                 13, id="13 download into missing directory"),
    pytest.param("-", b"recieve filename:", b"error creating file .\r\n", 13,
                 id="13 download without a name"),
    pytest.param("+nofile", b"send filename:nofile", b"error opening file nofile.\r\n", 16,
                 id="16 upload of missing file"),
    pytest.param("+", b"send filename:", b"error opening file .\r\n", 16,
                 id="16 upload without a name"),
]


@pytest.mark.parametrize("announce, shown, failed, code", OPEN_FAILURES)
def test_local_file_open_failures_keep_data_open(velk, announce, shown, failed, code):
    r = velk.session([HI, line(), pasv(), line(), send(b"150 go\r\n")],
                     ["PASV", announce, "XFER"])
    r.check(greeted() + PASV_OK + b"Next transfer will " + shown + b".\r\n" + sending(b"XFER") +
            reply(b"150 go") + failed + tail(code, data_open=True), code, b"PASV\r\nXFER\r\n")


def test_upload_that_cannot_open_its_file_resets_the_data_connection(velk):
    # The STOR is never sent (the open comes first), and the data connection that PASV
    # opened still ends with a reset: a server must not take its end for an empty upload.
    r = velk.session([HI, line(), pasv(), accept(), drecv(reset_ok=True)],
                     ["PASV", "+nofile", "STOR f"])
    r.check(greeted() + PASV_OK + b"Next transfer will send filename:nofile.\r\n" +
            b"error opening file nofile.\r\n" + tail(16, data_open=True), 16, b"PASV\r\n",
            cannot(b"open", b"nofile"))
    assert r.uploads == [b""] and r.server.data_ends == ["reset"]


def test_run_that_ends_before_a_pending_upload_starts_resets_the_data_connection(velk):
    # STOR went out but no 150 came: the server has the file open and waits for the data
    velk.write("f", data(3000, 31))
    r = velk.session([HI, line(), pasv(), line(), accept(), drecv(reset_ok=True)],
                     ["PASV", "+f", "STOR f"], timeout="1")
    r.check(greeted(b"1") + PASV_OK + b"Next transfer will send filename:f.\r\n" +
            sending(b"STOR f") + PROMPT + TIMED_OUT + tail(4, data_open=True), 4,
            b"PASV\r\nSTOR f\r\n")
    assert r.uploads == [b""] and r.server.data_ends == ["reset"]


# server's data steps after the 150, console after "Writing to f...", exit code, file afterwards
DOWNLOAD_FAILURES = [
    pytest.param([accept(), dsend(data(2500))],
                 b"#1000#1000\r\nSelect timeout\r\nerror reading from data socket\r\n", 14,
                 data(2500), id="14 stalled download keeps every byte read"),
    pytest.param([accept()],
                 b"\r\nSelect timeout\r\nerror reading from data socket\r\n", 14, b"",
                 id="14 no data at all"),
    pytest.param([accept(), dreset()], b"error reading from data socket\r\n", 14, b"",
                 id="14 reset"),
    pytest.param([accept(), dsend(data(1500)), dreset()],
                 b"#1000error reading from data socket\r\n", 14, data(1500),
                 id="14 reset within a chunk keeps the chunk's start"),
]


@pytest.mark.parametrize("steps, out, code, left", DOWNLOAD_FAILURES)
def test_download_failures(velk, steps, out, code, left):
    velk.write("f", b"earlier contents")
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n")] + steps
    r = velk.session(script, ["PASV", "-f", "RETR f", "QUIT"], timeout="1")
    r.check(greeted(b"1") + PASV_OK +
            b"Next transfer will recieve filename:f.\r\n" + sending(b"RETR f") +
            reply(b"150 go") + b"Writing to f..." + out + DOWNLOAD_DONE + tail(code), code,
            b"PASV\r\nRETR f\r\n")
    assert velk.read("f") == left


def test_download_into_full_device_gives_15(velk):
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), dsend(b"0123456789"),
              dclose()]
    r = velk.session(script, ["PASV", "-/dev/full", "RETR f", "QUIT"])
    r.check(greeted() + PASV_OK + b"Next transfer will recieve filename:/dev/full.\r\n" +
            sending(b"RETR f") + reply(b"150 go") + b"Writing to /dev/full...#10"
            b"error writing to local datafile\r\n" + DOWNLOAD_DONE + tail(15), 15,
            b"PASV\r\nRETR f\r\n")


def test_large_download_into_full_device_gives_15(velk):
    # Where the write fails depends on the file buffer; the lines around the marks do not.
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(),
              dsend(data(600000), cut_ok=True), dclose()]
    r = velk.session(script, ["PASV", "-/dev/full", "RETR f", "QUIT"])
    head_out = r.fill(greeted() + PASV_OK + b"Next transfer will recieve filename:/dev/full.\r\n" +
                      sending(b"RETR f") + reply(b"150 go") + b"Writing to /dev/full...")
    assert r.out.startswith(head_out)
    rest = r.out[len(head_out):]
    assert re.fullmatch(rb"(#1000)+error writing to local datafile\r\n" +
                        re.escape(DOWNLOAD_DONE + tail(15)), rest), rest[-300:]
    assert r.code == 15
    assert r.sent == b"PASV\r\nRETR f\r\n"


# local file the upload reads, and how it is made; it opens, but its first read fails
READ_FAILURES = [
    # the link resolves to the client's own memory file, whose offset 0 reads fail with EIO
    pytest.param("mem", lambda path: os.symlink("/proc/self/mem", path), id="EIO"),
]


def test_upload_of_a_directory_is_never_sent(velk):
    # A directory opens, and its read fails only once the server has truncated its copy.
    os.mkdir(velk.path("d"))
    script = [HI, line(), pasv(), accept(), drecv(reset_ok=True)]
    r = velk.session(script, ["PASV", "+d", "STOR d", "QUIT"], timeout="1")
    r.check(greeted(b"1") + PASV_OK + b"Next transfer will send filename:d.\r\n" +
            b"error reading from local datafile\r\n" + tail(17, data_open=True), 17,
            b"PASV\r\n")
    assert r.err == b"velkftp: cannot read d: Is a directory\n"
    assert r.uploads == [b""]
    assert r.server.data_ends == ["reset"], "the unused data connection is reset, not closed"


@pytest.mark.parametrize("name, make", READ_FAILURES)
def test_upload_of_unreadable_file_gives_17(velk, name, make):
    make(velk.path(name))
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), drecv(reset_ok=True)]
    r = velk.session(script, ["PASV", "+" + name, "STOR " + name, "QUIT"], timeout="1")
    r.check(upload_start(name.encode()) + b"error reading from local datafile\r\n" +
            UPLOAD_DONE + tail(17), 17, b"PASV\r\nSTOR " + name.encode() + b"\r\n")
    assert r.uploads == [b""]
    assert r.server.data_ends == ["reset"], "a failed upload must not end like a whole one"


def test_small_upload_after_a_reset_fails_at_its_write(velk):
    # The local file is a FIFO fed only after the server has reset the data connection: the
    # one short chunk is the write that meets the reset.
    fifo = Fifo(velk.path("fifo"))
    script = [HI, line(), pasv(), line(), send(b"150 go\r\n"), accept(), dreset(),
              fifo.write(b"0123456789", last=True)]
    r = velk.session(script, ["PASV", "+fifo", "STOR f", "QUIT"])
    r.check(greeted() + PASV_OK + b"Next transfer will send filename:fifo.\r\n" +
            sending(b"STOR f") + reply(b"150 go") + b"Reading from fifo...#10" +
            b"Error writing to data socket!" + UPLOAD_DONE + tail(19), 19, b"PASV\r\nSTOR f\r\n")
