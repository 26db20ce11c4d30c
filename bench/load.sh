#!/bin/bash
# Load: many velkftp processes at once against one local pyftpdlib, each uploading its own random
# file and downloading it again. Passes when every exit status is 0 and every copy (on the server
# and downloaded) is byte-exact; prints the counts and the wall time, and writes them to
# bench/load-results.txt.
#
#   bench/load.sh [CLIENTS [SIZE_KIB]]       (default: 200 clients, 1024 KiB each)
#   VELKFTP_BIN=path/to/velkftp bench/load.sh (default: build/velkftp)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${VELKFTP_BIN:-$ROOT/build/velkftp}")
CLIENTS=${1:-200}
SIZE_KIB=${2:-1024}
PY=/usr/bin/python3
RESULTS=$ROOT/bench/load-results.txt
[ -x "$BIN" ] || { echo "no binary at $BIN (build first)" >&2; exit 2; }

# The server holds two descriptors per client at the peak, and the shell as many pipes.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d /tmp/velkftp-load-XXXXXX)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/server"
# The server greets nobody before all clients are connected: they all run at the same time.
"$PY" "$ROOT/bench/load_server.py" "$WORK/server" "$WORK/port" "$CLIENTS" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
    [ -s "$WORK/port" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
done
[ -s "$WORK/port" ] || { echo "server did not start:" >&2; cat "$WORK/server.log" >&2; exit 2; }
PORT=$(cat "$WORK/port")

for i in $(seq -w 0 $((CLIENTS - 1))); do
    mkdir -p "$WORK/c$i"
    head -c $((SIZE_KIB * 1024)) /dev/urandom >"$WORK/c$i/up.bin"
done

# Runs client $1 in its own directory; its console goes to out.txt and its status to rc.
client() {
    cd "$WORK/c$1" || return
    "$BIN" 127.0.0.1 "$PORT" 60 "USER load" "PASS load" "TYPE I" PASV +up.bin "STOR f$1.bin" \
        PASV -down.bin "RETR f$1.bin" QUIT >out.txt 2>&1
    echo $? >rc
}

pids=()
start=$(date +%s.%N)
for i in $(seq -w 0 $((CLIENTS - 1))); do
    client "$i" &
    pids+=($!)
done
wait "${pids[@]}"
end=$(date +%s.%N)
peak=$(cat "$WORK/port.peak" 2>/dev/null || echo 0)

ok=0 exact=0 failed=""
for i in $(seq -w 0 $((CLIENTS - 1))); do
    d=$WORK/c$i
    rc=$(cat "$d/rc" 2>/dev/null || echo none)
    [ "$rc" = 0 ] && ok=$((ok + 1))
    if cmp -s "$d/up.bin" "$d/down.bin" && cmp -s "$d/up.bin" "$WORK/server/f$i.bin"; then
        exact=$((exact + 1))
    fi
    if [ "$rc" != 0 ] || ! cmp -s "$d/up.bin" "$d/down.bin"; then
        failed="$failed c$i(rc=$rc)"
        [ -n "${SHOWN:-}" ] || { echo "first failure, client c$i:"; tail -5 "$d/out.txt"; SHOWN=1; }
    fi
done

wall=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}')
mib=$(awk -v c="$CLIENTS" -v k="$SIZE_KIB" 'BEGIN {printf "%.1f", c * k * 2 / 1024}')
rate=$(awk -v m="$mib" -v w="$wall" 'BEGIN {printf "%.1f", m / w}')
report=$(cat <<EOF
velkftp load test, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs, server pyftpdlib $("$PY" -c 'import pyftpdlib; print(pyftpdlib.__ver__)') on 127.0.0.1
clients at once:        $CLIENTS (each: login, STOR then RETR of its own $SIZE_KIB KiB random file, QUIT)
exit status 0:          $ok of $CLIENTS
byte-exact copies:      $exact of $CLIENTS (server copy and downloaded copy both equal the original)
most connected at once: $peak control connections (server's count)
wall time:              $wall s (first client started to last one ended)
data (up + down):       $mib MiB ($rate MiB/s overall)
EOF
)
echo "$report"
[ -n "$failed" ] && echo "failed:$failed"
echo "$report" >"$RESULTS"
[ "$ok" = "$CLIENTS" ] && [ "$exact" = "$CLIENTS" ]
