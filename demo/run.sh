#!/usr/bin/env bash
# The demo: a throw-away pyftpdlib server on 127.0.0.1, one velkftp run of demo.cmd against it
# (upload, listing, download back), and a check that the file came back unchanged.
# Usage: demo/run.sh [path/to/velkftp]   (default: build/velkftp; `make demo` builds it first)
set -u

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-${VELKFTP_BIN:-$here/../build/velkftp}}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
python=/usr/bin/python3 # Debian's interpreter: it has pyftpdlib

work=$(mktemp -d /tmp/velkftp-demo.XXXXXX) || exit 1
server_pid=

# The server is stopped and the scratch directory removed however the script ends.
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null
    echo "Server stopped."
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "DEMO FAILED: $*"
  exit 1
}

[ -x "$bin" ] || fail "no velkftp binary at $bin (run 'make demo', which builds it)"
"$python" -c 'import pyftpdlib' 2>/dev/null || fail "pyftpdlib missing (apt-get install python3-pyftpdlib)"

mkdir "$work/root" "$work/client"
# Anonymous login with write access; the port is chosen by the system and printed on stdout.
"$python" -c '
import logging, sys, warnings
warnings.simplefilter("ignore")
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
auth = DummyAuthorizer()
auth.add_anonymous(sys.argv[1], perm="elradfmw")
FTPHandler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
' "$work/root" >"$work/port" 2>"$work/server.log" &
server_pid=$!

for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server did not start: $(cat "$work/server.log")"
  sleep 0.1
done
port=$(cat "$work/port")
[ -n "$port" ] || fail "the server did not report its port"
echo "pyftpdlib is serving $work/root on 127.0.0.1 port $port."

cd "$work/client" || fail "no client directory"
{
  echo "A sample file for the velkftp demo."
  for i in $(seq 1 200); do echo "line $i: the quick brown fox jumps over the lazy dog"; done
} >sample.txt
echo "Sample file: sample.txt, $(wc -c <sample.txt) bytes."
echo
echo "Command file demo/demo.cmd:"
sed 's/^/    /' "$here/demo.cmd"
echo
echo "\$ $bin 127.0.0.1 $port 10 !$here/demo.cmd"
echo "------------------------------------------------------------------------"
"$bin" 127.0.0.1 "$port" 10 "!$here/demo.cmd"
status=$?
echo "------------------------------------------------------------------------"
echo "Exit status: $status"
echo

verdict=0
if [ "$status" -ne 0 ]; then
  echo "FAIL: velkftp ended with exit status $status, not 0."
  verdict=1
fi
if cmp -s sample.txt "$work/root/sample.txt"; then
  echo "OK: the uploaded file on the server equals sample.txt."
else
  echo "FAIL: the file on the server differs from sample.txt."
  verdict=1
fi
if cmp sample.txt back.txt 2>&1; then
  echo "OK: back.txt, downloaded back, equals sample.txt."
else
  echo "FAIL: back.txt differs from sample.txt."
  verdict=1
fi
if grep -q ' sample.txt' listing.txt 2>/dev/null; then
  echo "OK: listing.txt names sample.txt:"
  sed 's/^/    /' listing.txt
else
  echo "FAIL: listing.txt does not name sample.txt."
  verdict=1
fi
echo
if [ "$verdict" -eq 0 ]; then
  echo "DEMO PASSED"
else
  echo "DEMO FAILED"
fi
exit "$verdict"
