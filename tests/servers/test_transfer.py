"""Uploads and downloads of several sizes in one run, checked by checksum both ways."""

import hashlib
import os

import pytest

from conftest import bye, download, echo, exchange, greeted, login, login_text, run_client, upload

SIZES = [0, 1, 1000, 10 * 1024 * 1024]


def sha(data):
    """Return the SHA-256 hex digest of data."""
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("via", ["args", "file"])
@pytest.mark.parametrize("who", ["anonymous", "user"])
def test_store_and_retrieve(every_server, client_dir, who, via):
    server = every_server
    local = {n: os.urandom(n) for n in SIZES}
    remote = {n: os.urandom(n) for n in SIZES}
    commands = login(who) + ["TYPE I"]
    expected = greeted(via) + login_text(who) + exchange("TYPE I", echo(200))
    for n in SIZES:
        (client_dir / ("u%d" % n)).write_bytes(local[n])
        server.put("d%d" % n, remote[n])
        commands += ["PASV", "+u%d" % n, "STOR u%d" % n, "PASV", "-d%d" % n, "RETR d%d" % n]
        expected += upload("u%d" % n, "STOR u%d" % n, n) + download("d%d" % n, "RETR d%d" % n, n)
    run = run_client(server, commands + ["QUIT"], client_dir, via)
    run.check(expected + bye(), 0)
    for n in SIZES:
        assert sha((server.work / ("u%d" % n)).read_bytes()) == sha(local[n]), "upload of %d" % n
        assert sha((client_dir / ("d%d" % n)).read_bytes()) == sha(remote[n]), "download of %d" % n


def test_proftpd_with_a_module(start_server, client_dir):
    # the fixture's LoadModule lines: mod_digest answers XSHA256 with the stored file's digest
    server = start_server("proftpd", modules=["mod_digest"], extra="DigestEngine on\n")
    payload = os.urandom(1000)
    server.put("d.bin", payload)
    run = run_client(server, login("anonymous") + ["XSHA256 d.bin", "QUIT"], client_dir)
    assert run.code == 0
    assert run.reply_lines("XSHA256 d.bin")[-1] == b"250 " + sha(payload).upper().encode()
