"""Uploads and downloads of several sizes in one run, checked by checksum both ways."""

import hashlib
import os

import pytest

from conftest import OPEN, download_text, login, login_replies, run_client, upload_text

SIZES = [0, 1, 1000, 10 * 1024 * 1024]


def sha(data):
    """Return the SHA-256 hex digest of data."""
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("via", ["args", "file"])
@pytest.mark.parametrize("who", ["anonymous", "user"])
def test_store_and_retrieve(server, client_dir, who, via):
    local = {n: os.urandom(n) for n in SIZES}
    remote = {n: os.urandom(n) for n in SIZES}
    commands = login(who) + ["TYPE I"]
    expected = login_replies(who) + [("TYPE I", [200])]
    for n in SIZES:
        (client_dir / ("u%d" % n)).write_bytes(local[n])
        server.put("d%d" % n, remote[n])
        commands += ["PASV", "+u%d" % n, "STOR u%d" % n, "PASV", "-d%d" % n, "RETR d%d" % n]
        expected += [("PASV", [227]), ("STOR u%d" % n, [OPEN, 226]),
                     ("PASV", [227]), ("RETR d%d" % n, [OPEN, 226])]
    run = run_client(server, commands + ["QUIT"], client_dir, via)
    assert run.replies() == expected + [("QUIT", [221])]
    assert run.code == 0
    assert run.out.endswith(b"\r\nShutting down control connection...Done\r\n"
                            b"Exiting with errorlevel 0.\r\n")
    for n in SIZES:
        assert b"Next transfer will send filename:u%d.\r\n" % n in run.out
        assert upload_text("u%d" % n, n) in run.out
        assert b"Next transfer will recieve filename:d%d.\r\n" % n in run.out
        assert download_text("d%d" % n, n) in run.out
        assert sha((server.work / ("u%d" % n)).read_bytes()) == sha(local[n]), "upload of %d" % n
        assert sha((client_dir / ("d%d" % n)).read_bytes()) == sha(remote[n]), "download of %d" % n
