"""The run report of a session with a real server: what a wrapper reads back must agree with
what the server stored and sent, and with the transcript's last reply."""

import hashlib
import os
import re
import stat

from conftest import (PASSWORD, TIMEOUT, USER, Run, download, echo, exchange, greeted, login,
                      login_text, run_binary, upload)
from fakeftp import tail
from reportlib import read_report, settings, without_times


def sha(data):
    """Return the SHA-256 hex digest of data, as the report writes it."""
    return hashlib.sha256(data).hexdigest()


def test_report_of_a_session(server, client_dir):
    up, down = os.urandom(300000), os.urandom(200000)
    (client_dir / "up").write_bytes(up)
    server.put("down", down)
    report = str(client_dir / "run.jsonl")
    commands = login("user") + ["TYPE I", "PASV", "+up", "STOR up", "PASV", "-down",
                                "RETR down", "CWD nosuch", "QUIT"]
    out, code = run_binary(["127.0.0.1", server.port, TIMEOUT] + commands, client_dir,
                           env=settings(VELKFTP_REPORT=report))
    run = Run(out, code, server)
    run.check(greeted("args") + login_text("user") + exchange("TYPE I", echo(200)) +
              upload("up", "STOR up", len(up)) + download("down", "RETR down", len(down)) +
              exchange("CWD nosuch", echo(550)) + tail(5), 5)
    assert (server.work / "up").read_bytes() == up
    assert (client_dir / "down").read_bytes() == down
    assert stat.S_IMODE(os.stat(report).st_mode) == 0o600
    got = without_times(read_report(report))
    assert [(o["event"], o.get("command")) for o in got] == [
        ("start", None), ("command", "USER " + USER), ("command", "PASS ****"),
        ("command", "CWD pub"), ("command", "TYPE I"), ("command", "PASV"),
        ("transfer", "STOR up"), ("command", "STOR up"), ("command", "PASV"),
        ("transfer", "RETR down"), ("command", "RETR down"), ("command", "CWD nosuch"),
        ("end", "CWD nosuch")]
    assert [(o["direction"], o["local"], o["offset"], o.get("bytes", o.get("sent")), o["sha256"],
             o["status"])
            for o in got if o["event"] == "transfer"] == [
        ("upload", "up", 0, len(up), sha(up), 0), ("download", "down", 0, len(down), sha(down), 0)]
    # each command line holds the final reply the transcript shows for it, in order
    parts = re.split(rb"Sending >(.*?)<\.\.\.Sent\.\r\n", out)
    shown = [(sent.replace(b"********", b"****"),
              re.findall(rb"Reading control line\.\.\.>(.*?)< Read\.\r\n", text)[-1])
             for sent, text in zip(parts[1::2], parts[2::2])]
    assert [(o["command"].encode(), o["text"].encode()) for o in got
            if o["event"] == "command"] == shown
    assert all(o["code"] == int(o["text"][:3]) for o in got if o["event"] == "command")
    assert got[-1] == {"event": "end", "status": 5, "name": "reply-refused", "class": "person",
                       "reply": 550, "text": got[-2]["text"], "command": "CWD nosuch",
                       "code": 550}
    with open(report, "rb") as f:
        assert PASSWORD.encode() not in f.read()
