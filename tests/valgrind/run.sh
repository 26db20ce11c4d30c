#!/bin/bash
# valgrind memcheck over a handful of end-to-end runs against local pyftpdlib servers, one in
# clear text and one with TLS (FTPS): no memory error and no definite or indirect leak in any
# of them.
#
#   tests/valgrind/run.sh [path/to/velkftp]     (default: build/velkftp)
#
# Each run must end with its expected exit status; valgrind turns any error into status 99.
# Needs valgrind, python3-pyftpdlib, python3-openssl and python3-cryptography from Debian.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/velkftp}")
PY=/usr/bin/python3
[ -x "$BIN" ] || { echo "no binary at $BIN (build first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

WORK=$(mktemp -d /tmp/velkftp-valgrind-XXXXXX)
SERVER_PIDS=()
cleanup() {
    local pid
    for pid in "${SERVER_PIDS[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# Prints a TCP port on 127.0.0.1 that is free right now.
free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# pyftpdlib's TLS handler with anonymous write access: python3 - DIR PORT CERT KEY. Logins
# and transfers need TLS.
TLS_SERVER='
import sys
from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
root, port, cert, key = sys.argv[1:5]
auth = DummyAuthorizer()
auth.add_anonymous(root, perm="elradfmwMT")
context = SSL.Context(SSL.TLS_SERVER_METHOD)
context.use_certificate_chain_file(cert)
context.use_privatekey_file(key)
TLS_FTPHandler.ssl_context = context
TLS_FTPHandler.authorizer = auth
TLS_FTPHandler.tls_control_required = True
TLS_FTPHandler.tls_data_required = True
FTPServer(("127.0.0.1", int(port)), TLS_FTPHandler).serve_forever()
'

# Starts a server serving $WORK/$1 and waits until it accepts connections: $1 name, then the
# command, in which {port} stands for the port. Sets PORT and adds the process to SERVER_PIDS.
start_server() {
    local name=$1 pid
    shift
    mkdir -p "$WORK/$name"
    for _ in 1 2 3 4 5; do
        PORT=$(free_port)
        "${@//\{port\}/$PORT}" >"$WORK/$name.log" 2>&1 &
        pid=$!
        for _ in $(seq 50); do
            if "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" \
                2>/dev/null; then
                SERVER_PIDS+=("$pid")
                return 0
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    done
    echo "$name did not start; see its log:" >&2
    cat "$WORK/$name.log" >&2
    exit 2
}

FAILED=0
# Runs the client under memcheck in $WORK/client: $1 name, $2 expected exit status, then its
# arguments. Reports the status, the error count and the leak summary of the run.
check() {
    local name=$1 want=$2
    shift 2
    local log=$WORK/$name.vg
    (cd "$WORK/client" && valgrind --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --log-file="$log" \
        "$BIN" "$@" >"$WORK/$name.out" 2>&1)
    local got=$?
    local verdict=ok
    if [ "$got" != "$want" ]; then
        verdict="FAILED (exit $got, expected $want)"
        FAILED=1
    fi
    local errors inuse
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log")
    inuse=$(sed -n 's/.*in use at exit: \(.*\)/\1/p' "$log")
    printf '%-22s exit %-3s errors %-3s in use at exit: %-28s %s\n' "$name" "$got" \
        "${errors:-?}" "${inuse:-?}" "$verdict"
    if [ "$verdict" != ok ]; then
        sed 's/^/    valgrind: /' "$log"
        tail -5 "$WORK/$name.out" | sed 's/^/    client: /'
    fi
}

# A CA made for this run signs the TLS server's certificate.
PYTHONPATH="$ROOT/tests/e2e" "$PY" -c 'import sys, tlscerts; tlscerts.make(sys.argv[1])' \
    "$WORK/certs" || { echo "no test certificates" >&2; exit 2; }
mkdir -p "$WORK/no-certs"
start_server tls-server "$PY" -c "$TLS_SERVER" "$WORK/tls-server" "{port}" \
    "$WORK/certs/server-cert.pem" "$WORK/certs/server-key.pem"
TLS_PORT=$PORT
start_server server "$PY" -m pyftpdlib -i 127.0.0.1 -p "{port}" -w -d "$WORK/server"
mkdir -p "$WORK/client"
head -c 300000 /dev/urandom >"$WORK/client/up.bin"
LOGIN=("USER anonymous" "PASS guest@example")
printf 'USER anonymous\r\nPASS guest@example\nTYPE I\nPASV\n+up.bin\nSTOR cmd.bin\nPASV\n-cmd.bin\nRETR cmd.bin\nQUIT\n' \
    >"$WORK/client/cmds.txt"

check usage 1
check login-pwd-quit 0 127.0.0.1 "$PORT" 10 "${LOGIN[@]}" PWD QUIT
check upload-download-list 0 127.0.0.1 "$PORT" 10 "${LOGIN[@]}" "TYPE I" \
    PASV +up.bin "STOR up.bin" PASV -down.bin "RETR up.bin" PASV -list.txt LIST QUIT
check failing-retr 5 127.0.0.1 "$PORT" 10 "${LOGIN[@]}" PASV -none.bin "RETR missing.bin"
check command-file 0 127.0.0.1 "$PORT" 10 '!cmds.txt'
# FTPS: a protected session with every kind of transfer, and a server certificate the client
# must refuse (the client CA did not sign it), which ends the run at the handshake. Only the
# file SSL_CERT_FILE names is trusted.
export SSL_CERT_DIR="$WORK/no-certs"
SSL_CERT_FILE="$WORK/certs/ca.pem" check tls-session 0 127.0.0.1 "$TLS_PORT" 10 "AUTH TLS" \
    "${LOGIN[@]}" "PBSZ 0" "PROT P" "TYPE I" PASV +up.bin "STOR up.bin" PASV -tlsdown.bin \
    "RETR up.bin" PASV -tlslist.txt LIST QUIT
SSL_CERT_FILE="$WORK/certs/client-ca.pem" check tls-untrusted 25 127.0.0.1 "$TLS_PORT" 10 \
    "AUTH TLS" "${LOGIN[@]}" QUIT

# The runs must also have done what they claim.
for copy in client/down.bin server/up.bin client/cmd.bin server/cmd.bin tls-server/up.bin \
    client/tlsdown.bin; do
    if ! cmp -s "$WORK/client/up.bin" "$WORK/$copy"; then
        echo "$copy differs from the uploaded file"
        FAILED=1
    fi
done
for listing in list.txt tlslist.txt; do
    if ! grep -q 'up.bin' "$WORK/client/$listing" 2>/dev/null; then
        echo "the LIST output in $listing does not name up.bin"
        FAILED=1
    fi
done
if ! grep -q '^TLS negotiation failed: certificate verify failed: ' "$WORK/tls-untrusted.out"; then
    echo "the untrusted run did not fail at the certificate"
    FAILED=1
fi
if ! grep -q '^Syntax: FTP address port timeout' "$WORK/usage.out"; then
    echo "the usage run printed no usage text"
    FAILED=1
fi

if [ "$FAILED" = 0 ]; then
    echo "valgrind: no errors, no definite or indirect leaks in any run"
fi
exit "$FAILED"
