#!/bin/bash
# valgrind memcheck over a handful of end-to-end runs against a local pyftpdlib server:
# no memory error and no definite or indirect leak in any of them.
#
#   tests/valgrind/run.sh [path/to/velkftp]     (default: build/velkftp)
#
# Each run must end with its expected exit status; valgrind turns any error into status 99.
# Needs valgrind and python3-pyftpdlib from Debian.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/velkftp}")
PY=/usr/bin/python3
[ -x "$BIN" ] || { echo "no binary at $BIN (build first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

WORK=$(mktemp -d /tmp/velkftp-valgrind-XXXXXX)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# Prints a TCP port on 127.0.0.1 that is free right now.
free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts pyftpdlib serving $WORK/server with anonymous write access; sets PORT and SERVER_PID.
start_server() {
    mkdir -p "$WORK/server"
    for _ in 1 2 3 4 5; do
        PORT=$(free_port)
        "$PY" -m pyftpdlib -i 127.0.0.1 -p "$PORT" -w -d "$WORK/server" \
            >"$WORK/server.log" 2>&1 &
        SERVER_PID=$!
        for _ in $(seq 50); do
            if "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" \
                2>/dev/null; then
                return 0
            fi
            kill -0 "$SERVER_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null
        SERVER_PID=
    done
    echo "pyftpdlib did not start; see its log:" >&2
    cat "$WORK/server.log" >&2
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

start_server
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

# The runs must also have done what they claim.
for copy in client/down.bin server/up.bin client/cmd.bin server/cmd.bin; do
    if ! cmp -s "$WORK/client/up.bin" "$WORK/$copy"; then
        echo "$copy differs from the uploaded file"
        FAILED=1
    fi
done
if ! grep -q 'up.bin' "$WORK/client/list.txt" 2>/dev/null; then
    echo "the LIST output does not name up.bin"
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
