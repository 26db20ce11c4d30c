"""pyftpdlib on 127.0.0.1 sized for many clients at once (the command-line server caps them).

usage: /usr/bin/python3 bench/load_server.py ROOT PORTFILE [HOLD]
Serves ROOT to the user "load" (password "load") with full rights, on a free port that it writes
to PORTFILE once it listens; runs until killed. The most control connections open at one time
is kept up to date in PORTFILE.peak. With HOLD, no client is greeted before HOLD clients are
connected, so that all of them really work at the same time.
"""

import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

# Passive ports below the system's ephemeral range, so the clients' own ports never take them;
# ten thousand is far more than the transfers open at once.
PASSIVE_PORTS = range(20000, 30000)


class CountingHandler(FTPHandler):
    """Keeps count of the open control connections and of their peak; holds the greetings."""

    open_now = 0
    peak = 0
    peak_file = None
    hold_until = 0
    held = []

    def handle(self):
        self.on_connect()
        cls = CountingHandler
        cls.held.append(self)
        if cls.open_now < cls.hold_until:
            return
        cls.hold_until = 0  # released once; whoever comes later is greeted at once
        held, cls.held = cls.held, []
        for h in held:
            if not h._closed and not h._closing:
                h.respond("220 %s" % h.banner)

    def on_connect(self):
        cls = CountingHandler
        cls.open_now += 1
        if cls.open_now > cls.peak:
            cls.peak = cls.open_now
            with open(cls.peak_file, "w") as f:
                f.write("%d\n" % cls.peak)

    def on_disconnect(self):
        CountingHandler.open_now -= 1


def main():
    root, portfile = sys.argv[1], sys.argv[2]
    CountingHandler.hold_until = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user("load", "load", root, perm="elradfmwMT")
    handler = CountingHandler
    handler.peak_file = portfile + ".peak"
    handler.authorizer = authorizer
    handler.passive_ports = PASSIVE_PORTS
    handler.banner = "load test server ready"
    server = FTPServer(("127.0.0.1", 0), handler)
    server.max_cons = 1000
    server.max_cons_per_ip = 0  # every client comes from 127.0.0.1
    with open(portfile + ".tmp", "w") as f:
        f.write("%d\n" % server.address[1])
    # renamed into place so the waiting script never reads half a number
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
