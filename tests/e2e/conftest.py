"""Runs the velkftp binary against the scripted fake server and checks what it did."""

import os

import pytest

from common import BIN, LAST_RUN, run_binary
from fakeftp import FakeFTP, subst


class Run:
    """What one client run left behind: console bytes, exit code and what the server got."""

    def __init__(self, out, code, server=None):
        self.out = out
        self.code = code
        self.err = LAST_RUN["stderr"]  # velkftp's diagnostics
        self.server = server
        self.sent = bytes(server.received) if server else b""
        self.uploads = server.uploads if server else []
        self.values = server.values() if server else {}

    def fill(self, text):
        """Return `text` with the ports of this run's server filled in."""
        return subst(text, self.values)

    def check(self, out, code, sent=None, err=None):
        """Assert the exact console bytes, exit code, bytes sent, standard error and a finished
        server script (`sent` and `err` only when given)."""
        note = "server script: %s" % (self.server.error if self.server else None)
        assert self.out == self.fill(out), note
        assert self.code == code, note
        if sent is not None:
            assert self.sent == self.fill(sent), note
        if err is not None:
            assert self.err == self.fill(err), note
        if self.server is not None:
            assert self.server.error is None, self.server.error


def environment(env=None):
    """Return the environment of a run: the test's own, less the settings that change the
    classic behaviour, with `env` (None: nothing) added."""
    out = {k: v for k, v in os.environ.items() if k != "VELKFTP_LONG_NAMES"}
    out.update(env or {})
    return out


class Client:
    """Starts runs of the binary in a per-test working directory."""

    def __init__(self, cwd):
        self.cwd = cwd

    def run(self, args, pass_fds=(), env=None, binary=None):
        """Run the client without a server; `env` adds settings to its environment, `binary`
        names another client than the one under test."""
        out, code = run_binary(args, self.cwd, pass_fds, env=environment(env), binary=binary)
        return Run(out, code)

    def session(self, script, args=(), timeout="5", port=None, host="127.0.0.1", pass_fds=(),
                env=None, listen=0, binary=None):
        """Play `script` on a fresh server and run the client against it with `args`.

        `port` is the port argument as typed, with {cport} standing for the server's port;
        `env` adds settings to the client's environment; `listen` is the port the server
        listens on (0: ephemeral); `binary` names another client than the one under test.
        """
        server = FakeFTP(script, port=listen).start()
        port_arg = subst(port.encode() if port else b"{cport}", server.values())
        try:
            out, code = run_binary([host, port_arg, timeout] + list(args), self.cwd, pass_fds,
                                   env=environment(env), binary=binary)
        finally:
            server.join()
        return Run(out, code, server)

    def path(self, name):
        """Return the absolute path of `name` in the run's working directory."""
        return os.path.join(self.cwd, name)

    def write(self, name, data):
        """Create the local file `name` with the bytes `data`."""
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        """Return the bytes of the local file `name`."""
        with open(self.path(name), "rb") as f:
            return f.read()


@pytest.fixture
def velk(tmp_path):
    if not os.access(BIN, os.X_OK):
        pytest.fail("client binary %s not found; set VELKFTP_BIN" % BIN)
    return Client(str(tmp_path))
