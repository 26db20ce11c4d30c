"""Server checksums judged against proftpd with mod_digest: HASH (after OPTS HASH), XSHA256,
XSHA512, XMD5, MD5, XCRC and SIZE of the file just uploaded or downloaded match the local file;
an ASCII upload that changed the file's line ends is a mismatch (33); the run report holds each verdict."""

import hashlib
import json
import os

import pytest

from conftest import login, run_client

# (commands after the transfer, the algorithm each reports): the forms of every check proftpd has
CHECKS = [
    (["XSHA256 f.bin"], ["SHA-256"]),
    (["XSHA512 f.bin"], ["SHA-512"]),
    (["XMD5 f.bin", "MD5 f.bin"], ["MD5", "MD5"]),
    (["XCRC f.bin", "XCRC f.bin 1000 90000"], ["CRC32", "CRC32"]),
    (["HASH f.bin", "OPTS HASH SHA-256", "HASH f.bin", "OPTS HASH SHA-512", "HASH f.bin"],
     ["SHA-1", "SHA-256", "SHA-512"]),
    (["SIZE f.bin"], ["size"]),
]


@pytest.fixture
def digest(start_server):
    """proftpd with mod_digest on 127.0.0.1, its checksum commands on."""
    return start_server("proftpd", modules=["mod_digest"], extra="DigestEngine on\n")


def verdicts(path):
    """Return the checksum lines of the report at `path`."""
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    return [o for o in lines if o["event"] == "checksum"]


@pytest.mark.parametrize("upload", [True, False], ids=["upload", "download"])
@pytest.mark.parametrize("checks, algorithms", CHECKS, ids=[c[0][0] for c in CHECKS])
def test_the_values_of_proftpd_match(digest, client_dir, monkeypatch, upload, checks,
                                     algorithms):
    payload = os.urandom(100000)
    if upload:
        (client_dir / "f.bin").write_bytes(payload)
        transfer = ["PASV", "+f.bin", "STOR f.bin"]
    else:
        digest.put("f.bin", payload)
        transfer = ["PASV", "-f.bin", "RETR f.bin"]
    report = client_dir / "r.jsonl"
    monkeypatch.setenv("VELKFTP_REPORT", str(report))
    run = run_client(digest, login("anonymous") + ["TYPE I"] + transfer + checks + ["QUIT"],
                     client_dir)
    assert run.code == 0, run.out
    assert b"Checksum mismatch" not in run.out
    got = verdicts(report)
    assert [(o["algorithm"], o["verdict"]) for o in got] == [(a, "match") for a in algorithms]
    for o in got:
        assert o["server"] == o["value"]
    if "SHA-256" in algorithms:
        assert hashlib.sha256(payload).hexdigest() in [o["value"] for o in got]


def test_an_ascii_upload_that_changed_the_file_is_a_mismatch(digest, client_dir):
    # proftpd stores an ASCII upload with its own line ends: CR LF becomes LF, and the check
    # that a whole 226 does not make finds it
    text = b"line one\r\nline two\r\n" * 100
    (client_dir / "f.txt").write_bytes(text)
    run = run_client(digest, login("anonymous") + ["TYPE A", "PASV", "+f.txt", "STOR f.txt",
                                                   "XSHA256 f.txt", "QUIT"], client_dir)
    stored = (digest.work / "f.txt").read_bytes()
    assert stored == text.replace(b"\r\n", b"\n")
    assert run.code == 33, run.out
    assert run.out.endswith(
        b"Checksum mismatch: the server's SHA-256 of f.txt is %s, the local file's is %s.\r\n"
        b"\r\nShutting down control connection...Done\r\nExiting with errorlevel 33.\r\n"
        % (hashlib.sha256(stored).hexdigest().encode(), hashlib.sha256(text).hexdigest().encode()))
