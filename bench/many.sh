#!/usr/bin/env bash
# Many small files in one session: velkftp against curl and lftp, all against a private vsftpd on
# 127.0.0.1 set up as bench/run.sh sets it up.
#
#   bench/many.sh                    500 files of 16 KiB, down and up, plain FTP, 5 rounds
#   TLS=1 bench/many.sh              the same plain rounds, and FTPS rounds beside them
#   TLS=only N=100 bench/many.sh     FTPS rounds alone, 100 files
#   TLS=1 FTPS_N=100 bench/many.sh   plain rounds of 500 files, FTPS rounds of 100
#   KEEP=/some/dir bench/many.sh     then  bench/many.sh pool DIR1/results.tsv DIR2/results.tsv
#
# Every client moves all the files of a direction in one session, one transfer per file:
# - velkftp: a command file with the login and TYPE I, then PASV, -fNNNN (upload: +fNNNN) and
#   RETR pub/m/fNNNN (STOR pub/uR/fNNNN) for each file, and QUIT;
# - curl: one invocation, one URL per file (-K config: url/output or upload-file/url pairs), the
#   control connection reused from URL to URL; --ftp-method multicwd (curl's default: with the
#   connection reused it changes directory once; CURL_METHOD=nocwd names the whole path);
# - lftp: one session (`open`, `cd`, then `get F` or `put F` per file), ftp:passive-mode on; for
#   FTPS ftp:ssl-force and ftp:ssl-protect-data true, ssl:ca-file the test certificate.
# Every file every client moves is compared byte for byte with the original. A failure of curl or
# lftp (exit status, a missing or different file, a time-out of PEER_TIMEOUT s) is recorded and
# reported and the round goes on; a failure of velkftp (or of the base) ends the benchmark.
#
# Settings (environment): N (files per session, default 500), K (KiB per file, default 16),
# FTPS_N (files per FTPS session, default N), PAIRS (rounds per direction and protocol: every
# client once per round, in a fixed order; default 5), WARMUP (unrecorded rounds first, default
# 1), TLS (0, 1 or only, as bench/run.sh), TLS_CIPHER (as bench/run.sh), VELKFTP_BIN, BASE_BIN
# (a second velkftp binary run in every round as well), PEERS (default "curl lftp"; e.g.
# "lftp" to leave curl out), PEER_TIMEOUT (seconds, default 300), CURL_METHOD (curl's
# --ftp-method, default multicwd, its own default), STRACE (1: one more run of
# each client under strace -c -f per direction and protocol, kept; default 1), SERVER_CPU,
# CLIENT_CPU, TMPBASE, KEEP.
# Recorded per run: wall time, the client's CPU time (user + system), its peak RSS, and the busy
# time of the server's CPU meanwhile (/proc/stat; on loopback the receiver's TCP work is charged
# to the side that transmits, so an upload's client + server CPU is the cost of the transfer).
# Exit status: 0 every target passes, 1 a target fails, 2 the run itself failed.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
LIB=$HERE/benchlib.py

# The summary of results files (one per run of this script), pooled.
write_summary_py() { # file
    cat >"$1" <<'PYEOF'
import statistics, sys

TARGETS = [  # (protocol, direction, measure, peer, at most velkftp / peer): issue 33's
    ("ftp", "upload", "wall", "curl", 0.8),
    ("ftp", "upload", "cpu", "curl", 0.6),
    ("ftp", "upload", "cpu+srv", "curl", 0.85),
    ("ftps", "download", "wall", "lftp", 0.5),
    ("ftps", "upload", "wall", "lftp", 0.65),
    ("ftps", "upload", "cpu", "lftp", 0.7),
] + [  # and no case slower than the base binary by more than 2 %
    (proto, direction, m, "base", 1.02)
    for proto in ("ftp", "ftps") for direction in ("download", "upload") for m in ("wall", "cpu")
]
ORDER = ["velkftp", "base", "curl", "lftp"]
MEASURES = ["wall", "cpu", "srv", "cpu+srv"]

def read(paths):
    ok, bad, size = {}, {}, {}
    for i, path in enumerate(paths):
        for line in open(path):
            f = line.rstrip("\n").split("\t")
            if len(f) != 12:
                raise SystemExit("%s: not a results line: %r" % (path, line))
            client, direction, rnd, t0, t1, rss, cpu, srv, proto, n, kib, status = f
            key = (proto, direction, client)
            size[proto] = (int(n), int(kib))
            if status != "ok":
                bad.setdefault(key, []).append("%s round %s: %s" % (path, rnd, status))
                continue
            w, c, s = float(t1) - float(t0), float(cpu), float(srv)
            ok.setdefault(key, {})[(i, rnd)] = {"wall": w, "cpu": c, "srv": s, "cpu+srv": c + s,
                                                "rss": int(rss)}
    return ok, bad, size

def q(xs, p):
    xs = sorted(xs)
    pos = (len(xs) - 1) * p
    lo = int(pos)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (pos - lo)

def main(paths):
    ok, bad, size = read(paths)
    med = {}
    results = []
    for proto in ("ftp", "ftps"):
        if proto not in size:
            continue
        n, kib = size[proto]
        print()
        print("%s, %d files of %d KiB in one session (%d results file%s; medians over rounds, s;"
              % ("Plain FTP" if proto == "ftp" else "FTPS", n, kib, len(paths),
                 "" if len(paths) == 1 else "s"))
        print("cpu: the client's user+sys; srv: busy time of the server's CPU meanwhile;"
              " wall spread: min / 25 % / 75 % / max)")
        print("%-9s %-8s %4s %4s %8s %-31s %8s %8s %8s %8s" % (
            "direction", "client", "ok", "fail", "wall", "wall spread", "cpu", "srv", "cpu+srv",
            "RSS KiB"))
        for direction in ("download", "upload"):
            for client in ORDER:
                key = (proto, direction, client)
                r = ok.get(key, {})
                nbad = len(bad.get(key, []))
                if not r and not nbad:
                    continue
                if not r:
                    print("%-9s %-8s %4d %4d  (every run failed)" % (direction, client, 0, nbad))
                    continue
                for m in MEASURES:
                    med[key + (m,)] = statistics.median(x[m] for x in r.values())
                walls = [x["wall"] for x in r.values()]
                print("%-9s %-8s %4d %4d %8.3f %-31s %8.3f %8.3f %8.3f %8d" % (
                    direction, client, len(r), nbad, med[key + ("wall",)],
                    "%.3f / %.3f / %.3f / %.3f" % (min(walls), q(walls, .25), q(walls, .75),
                                                   max(walls)),
                    med[key + ("cpu",)], med[key + ("srv",)], med[key + ("cpu+srv",)],
                    max(x["rss"] for x in r.values())))
        print()
        print("velkftp / other: ratio of the medians [median of the per-round ratios]")
        print("%-9s %-6s %17s %17s %17s %17s" % ("direction", "other", *MEASURES))
        for direction in ("download", "upload"):
            v = ok.get((proto, direction, "velkftp"), {})
            for other in ORDER[1:]:
                o = ok.get((proto, direction, other), {})
                if not v or not o:
                    continue
                cells = []
                for m in MEASURES:
                    a, b = med[(proto, direction, "velkftp", m)], med[(proto, direction, other, m)]
                    pr = [v[k][m] / o[k][m] for k in set(v) & set(o) if o[k][m] > 0]
                    cells.append("%7s [%7s]" % ("%.3f" % (a / b) if b > 0 else "-",
                                                "%.3f" % statistics.median(pr) if pr else "-"))
                print("%-9s %-6s %s" % (direction, other, " ".join(cells)))
    if bad:
        print()
        print("Failed runs (not in the medians)")
        for key in sorted(bad):
            for what in bad[key]:
                print("  %s %s %s: %s" % (key[0], key[1], key[2], what))
    print()
    print("Targets (velkftp / peer, ratio of the medians)")
    failed = 0
    shown = 0
    for proto, direction, m, peer, limit in TARGETS:
        a = med.get((proto, direction, "velkftp", m))
        b = med.get((proto, direction, peer, m))
        if a is None or b is None:
            continue
        shown += 1
        r = a / b
        failed += r > limit
        print("  %-4s %-8s %-7s vs %-4s <= %.2f %8.3f  %s" % (
            proto, direction, m, peer, limit, r, "PASS" if r <= limit else "FAIL"))
    print("%d of %d targets pass" % (shown - failed, shown))
    return 1 if failed else 0

sys.exit(main(sys.argv[1:]))
PYEOF
}

if [ "${1:-}" = pool ]; then
    shift
    [ $# -ge 1 ] || { echo "usage: bench/many.sh pool RESULTS.tsv..." >&2; exit 2; }
    t=$(mktemp)
    write_summary_py "$t"
    st=0
    "$PY" "$t" "$@" || st=$?
    rm -f "$t"
    exit "$st"
fi

N=${N:-500}
K=${K:-16}
FTPS_N=${FTPS_N:-$N}
PAIRS=${PAIRS:-5}
WARMUP=${WARMUP:-1}
TMPBASE=${TMPBASE:-/dev/shm}
VELKFTP=${VELKFTP_BIN:-$HERE/../build/velkftp}
BASE=${BASE_BIN:-}
TLS=${TLS:-0}
TLS_CIPHER=${TLS_CIPHER:-TLS_AES_256_GCM_SHA384}
PEERS=${PEERS:-curl lftp}
PEER_TIMEOUT=${PEER_TIMEOUT:-300}
CURL_METHOD=${CURL_METHOD:-multicwd}
STRACE=${STRACE:-1}
TIMEOUT=60 # velkftp's per-wait time-out, seconds
NCPU=$(nproc)
SERVER_CPU=${SERVER_CPU:-$((NCPU - 2))}
CLIENT_CPU=${CLIENT_CPU:-$((NCPU - 1))}
KEEP=${KEEP:-}

die() {
    echo "many.sh: $*" >&2
    exit 2
}

BENCH=many.sh BENCH_TOOLS=lftp
. "$HERE/prelude.sh"
for p in $PEERS; do
    case $p in curl | lftp) ;; *) die "PEERS: unknown client $p" ;; esac
done
[ "$N" -ge 1 ] && [ "$FTPS_N" -ge 1 ] && [ "$K" -ge 0 ] || die "N, FTPS_N and K must be numbers"
write_summary_py "$W/summary.py"

ROOT=$W/root # the servers' anonymous root; pub/ belongs to the session user
SRC=$W/src   # the original files; the upload runs' working directory
DL=$W/dl     # the download runs' working directory, emptied before each run
CMDS=$W/cmds # command files, curl configurations, lftp scripts
export HOME=$W/home # lftp reads no ~/.lftprc and keeps no history of the user's
mkdir -p "$ROOT/pub/m" "$SRC" "$DL" "$CMDS" "$HOME" "$W/secure"
chmod 755 "$W" "$ROOT"
chown ftp "$ROOT/pub"

. "$HERE/servers.sh" # the servers, as bench/run.sh starts them

# The files: random bytes, named f0001 ... (velkftp takes local names of 12 characters).
MAXN=$N
[ "$FTPS_N" -le "$MAXN" ] || MAXN=$FTPS_N
WIDTH=4
[ ${#MAXN} -le 4 ] || WIDTH=${#MAXN}
[ "$WIDTH" -le 11 ] || die "N=$MAXN: too many files for 12-character names"
"$PY" - "$SRC" "$MAXN" "$K" "$WIDTH" <<'EOF'
import os, sys
d, n, k, w = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for i in range(1, n + 1):
    with open(os.path.join(d, "f%0*d" % (w, i)), "wb") as f:
        f.write(os.urandom(k * 1024))
EOF
chmod 644 "$SRC"/f*
for f in "$SRC"/f*; do ln "$f" "$ROOT/pub/m/"; done

nfiles() { # proto
    if [ "$1" = ftps ]; then echo "$FTPS_N"; else echo "$N"; fi
}
names() { # count
    awk -v n="$1" -v w="$WIDTH" 'BEGIN {for (i = 1; i <= n; i++) printf "f%0*d\n", w, i}'
}

VOUT=$W/client.out # the client's standard output, on tmpfs
if [ "$TLS_VERSION" = TLSv1.3 ]; then
    CURL_TLS=(--ssl-reqd --cacert "$W/cert.pem" --tlsv1.3 --tls13-ciphers "$TLS_CIPHER")
else
    CURL_TLS=(--ssl-reqd --cacert "$W/cert.pem" --tlsv1.2 --tls-max 1.2 --ciphers "$TLS_CIPHER")
fi

# Writes the command file, configuration or script of one run and sets CMD, ENV and WD (the
# directory the client runs in). Uploads go to pub/uR, a directory of their own per run (anonymous
# may not overwrite); R is the run's number.
client_cmd() { # client direction run proto
    local bin=$VELKFTP port=$CTRL n f url
    n=$(nfiles "$4")
    ENV=()
    [ "$1" = base ] && bin=$BASE
    [ "$4" = ftps ] && port=$CTRL_TLS
    url=ftp://127.0.0.1:$port/pub
    if [ "$2" = download ]; then WD=$DL; else WD=$SRC; fi
    f=$CMDS/$1-$2-$4
    case "$1" in
    velkftp | base)
        {
            if [ "$4" = ftps ]; then
                printf 'AUTH TLS\nUSER anonymous\nPASS bench@\nPBSZ 0\nPROT P\nTYPE I\n'
            else
                printf 'USER anonymous\nPASS bench@\nTYPE I\n'
            fi
            if [ "$2" = download ]; then
                names "$n" | awk '{printf "PASV\n-%s\nRETR pub/m/%s\n", $1, $1}'
            else
                names "$n" | awk -v r="$3" '{printf "PASV\n+%s\nSTOR pub/u%s/%s\n", $1, r, $1}'
            fi
            printf 'QUIT\n'
        } >"$f.cmd"
        chmod 600 "$f.cmd"
        CMD=("$bin" 127.0.0.1 "$port" "$TIMEOUT" "!$f.cmd")
        if [ "$4" = ftps ]; then ENV=(SSL_CERT_FILE="$W/cert.pem"); fi
        ;;
    curl)
        if [ "$2" = download ]; then
            names "$n" | awk -v u="$url" '{printf "url = \"%s/m/%s\"\noutput = \"%s\"\n", u, $1, $1}'
        else
            names "$n" | awk -v u="$url" -v r="$3" \
                '{printf "upload-file = \"%s\"\nurl = \"%s/u%s/%s\"\n", $1, u, r, $1}'
        fi >"$f.curl"
        CMD=(timeout "$PEER_TIMEOUT" curl -sS --ftp-pasv --ftp-method "$CURL_METHOD")
        [ "$4" = ftps ] && CMD+=("${CURL_TLS[@]}")
        CMD+=(-K "$f.curl")
        ;;
    lftp)
        {
            printf 'set cmd:fail-exit yes\nset ftp:passive-mode on\nset net:max-retries 1\n'
            printf 'set net:timeout %s\nset xfer:clobber yes\n' "$TIMEOUT"
            if [ "$4" = ftps ]; then
                printf 'set ftp:ssl-force true\nset ftp:ssl-protect-data true\n'
                printf 'set ssl:ca-file %s\nset ssl:verify-certificate true\n' "$W/cert.pem"
            fi
            printf 'open -u anonymous,bench@ -p %s 127.0.0.1\n' "$port"
            if [ "$2" = download ]; then
                printf 'cd pub/m\n'
                names "$n" | awk '{printf "get %s\n", $1}'
            else
                printf 'cd pub/u%s\n' "$3"
                names "$n" | awk '{printf "put %s\n", $1}'
            fi
            printf 'bye\n'
        } >"$f.lftp"
        CMD=(timeout "$PEER_TIMEOUT" lftp -f "$f.lftp")
        ;;
    esac
}

# Makes ready for one run: an empty download directory, or the run's upload directory.
prepare() { # direction run
    rm -rf "$DL"
    mkdir -p "$DL"
    if [ "$1" = upload ]; then
        mkdir "$ROOT/pub/u$2"
        chown ftp "$ROOT/pub/u$2"
    fi
}

# Sets STATUS to ok, or to what went wrong (one word, for the results file): the exit status,
# then every file compared with the original byte for byte; velkftp must also print its success
# line and, over FTPS, one protected data connection that resumed the session per file.
check() { # client direction run proto exit-status
    local n got
    n=$(nfiles "$4")
    STATUS=ok
    if [ "$5" != 0 ]; then
        STATUS=exit-$5
        [ "$5" = 124 ] && STATUS=timed-out-after-${PEER_TIMEOUT}s
    fi
    if [ "$1" = velkftp ] || [ "$1" = base ]; then
        tail -c 100 "$VOUT" | grep -q "Exiting with errorlevel 0." || STATUS=$STATUS,no-success-line
        if [ "$4" = ftps ]; then
            got=$(grep -c "^Data connection protected: $TLS_VERSION, session reused\." "$VOUT" || true)
            [ "$got" = "$n" ] || STATUS=$STATUS,protected-data-connections-$got-of-$n
        fi
    fi
    if [ "$2" = download ]; then got=$DL; else got=$ROOT/pub/u$3; fi
    local cmp
    cmp=$("$PY" - "$SRC" "$got" "$n" "$WIDTH" <<'EOF'
import os, sys
src, got, n, w = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
missing = differ = 0
for i in range(1, n + 1):
    name = "f%0*d" % (w, i)
    try:
        with open(os.path.join(got, name), "rb") as f:
            b = f.read()
    except OSError:
        missing += 1
        continue
    with open(os.path.join(src, name), "rb") as f:
        if f.read() != b:
            differ += 1
extra = len(set(os.listdir(got)) - {"f%0*d" % (w, i) for i in range(1, n + 1)})
out = []
if missing: out.append("%d-missing" % missing)
if differ: out.append("%d-differ" % differ)
if extra: out.append("%d-extra" % extra)
print(",".join(out) or "same")
EOF
    )
    [ "$cmp" = same ] || STATUS=$STATUS,$cmp
    STATUS=${STATUS#ok,}
    if [ "$STATUS" != ok ]; then
        {
            echo "$1 $2 run $3 ($4): $STATUS"
            tail -3 "$W/client.err" "$VOUT" 2>/dev/null || true
        } >>"$W/failures.txt"
        if [ "$1" = velkftp ] || [ "$1" = base ]; then
            cat "$W/failures.txt" >&2
            die "$1 $2 run $3 ($4) failed: $STATUS"
        fi
    fi
    [ "$2" = upload ] && rm -rf "$ROOT/pub/u$3"
    rm -rf "$DL"
}

launch() {
    if ((${#ENV[@]})); then env "${ENV[@]}" "$@"; else "$@"; fi
}

R=0
TIMEFORMAT='%3U %3S'
cpu_busy() { # cpu: busy time so far, 1/100 s
    awk -v c="cpu$1" '$1 == c {print $2 + $3 + $4 + $7 + $8}' /proc/stat
}
# One timed run, recorded as: client direction round start end max-RSS-KiB cpu-s server-cpu-s
# protocol files KiB status.
timed() { # client direction round proto
    local t0 t1 st=0 rss cpu s0 s1 srv
    R=$((R + 1))
    client_cmd "$1" "$2" "$R" "$4"
    prepare "$2" "$R"
    cd "$WD"
    s0=$(cpu_busy "$SERVER_CPU")
    t0=$EPOCHREALTIME
    { time launch taskset -c "$CLIENT_CPU" /usr/bin/time -v -o "$W/time.txt" "${CMD[@]}" \
        >"$VOUT" 2>"$W/client.err" </dev/null || st=$?; } 2>"$W/cpu.txt"
    t1=$EPOCHREALTIME
    s1=$(cpu_busy "$SERVER_CPU")
    cd "$HERE"
    # /usr/bin/time reports a child's non-zero status as "Command exited with non-zero status".
    check "$1" "$2" "$R" "$4" "$st"
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$W/time.txt")
    cpu=$(awk 'NF == 2 {printf "%.3f", $1 + $2}' "$W/cpu.txt")
    [ -n "$cpu" ] || die "$1 $2 #$R: no CPU time"
    srv=$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.2f", (b - a) / 100}')
    [ "$3" = warmup ] || printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" \
        "$t0" "$t1" "$rss" "$cpu" "$srv" "$4" "$(nfiles "$4")" "$K" "$STATUS" >>"$W/results.tsv"
    printf '  %-4s %-8s %-8s %-6s %7.3f s  cpu %6s s  server cpu %5s s  %6s KiB  %s\n' "$4" "$1" "$2" "$3" \
        "$(echo "$t1 - $t0" | sed 's/,/./g' | awk '{print $1 - $3}')" "$cpu" "$srv" "$rss" "$STATUS"
}

# One run under strace -c -f, its summary kept as strace-PROTO-CLIENT-DIRECTION.txt.
traced() { # client direction proto
    local st=0
    R=$((R + 1))
    client_cmd "$1" "$2" "$R" "$3"
    prepare "$2" "$R"
    cd "$WD"
    launch taskset -c "$CLIENT_CPU" strace -c -f -o "$W/strace-$3-$1-$2.txt" "${CMD[@]}" \
        >"$VOUT" 2>"$W/client.err" </dev/null || st=$?
    cd "$HERE"
    check "$1" "$2" "$R" "$3" "$st"
    [ "$STATUS" = ok ] || echo "  strace run of $1 $2 ($3): $STATUS"
}

echo "velkftp many-files benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
    "kernel $(uname -r)"
machine_settings
echo "other work: other people's test suites may run on the CPUs outside the two below"
echo "peers: vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null), $(curl --version | head -1 | cut -d' ' -f1-2)," \
    "lftp $(dpkg-query -W -f='${Version}' lftp 2>/dev/null), $(openssl version | cut -d' ' -f1-2)"
echo "files: $N of $K KiB (FTPS: $FTPS_N), one session per run; $PAIRS rounds per direction and protocol ($PROTOS), $WARMUP warm-up round(s)"
case " $PROTOS " in *" ftps "*) echo "FTPS: explicit (AUTH TLS), $TLS_VERSION $TLS_CIPHER, PROT P, session reuse required" ;; esac
echo "velkftp: $BIN_NOTE"
[ -z "$BASE" ] || echo "base: $BASE_NOTE"
echo "CPUs: server (vsftpd and its children) on $SERVER_CPU, every client run on $CLIENT_CPU"
busy=$("$PY" "$LIB" busy 2)
echo "other work before the runs: $busy (2 s sample), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

CLIENTS="velkftp"
[ -z "$BASE" ] || CLIENTS="$CLIENTS base"
CLIENTS="$CLIENTS $PEERS"
for direction in download upload; do
    echo "$direction:"
    for ((i = 1; i <= WARMUP; i++)); do
        for proto in $PROTOS; do
            for client in $CLIENTS; do timed "$client" "$direction" warmup "$proto"; done
        done
    done
    for ((i = 1; i <= PAIRS; i++)); do
        for proto in $PROTOS; do
            for client in $CLIENTS; do timed "$client" "$direction" "$i" "$proto"; done
        done
    done
done

if [ "$STRACE" = 1 ]; then
    echo "strace runs:"
    for proto in $PROTOS; do
        for direction in download upload; do
            for client in $CLIENTS; do traced "$client" "$direction" "$proto"; done
        done
    done
    echo "  done"
fi

echo "other work after the runs: $("$PY" "$LIB" busy 2) (2 s sample)"
st=0
"$PY" "$W/summary.py" "$W/results.tsv" >"$W/summary.txt" || st=$?
cat "$W/summary.txt"
if [ "$STRACE" = 1 ]; then
    echo
    echo "System calls (strace -c -f, one run each, whole process): calls, and the most frequent"
    for t in "$W"/strace-*.txt; do
        printf '  %-28s %s\n' "$(basename "$t" .txt | sed 's/^strace-//')" \
            "$("$PY" -c 'import sys; sys.path.insert(0, sys.argv[1]); import benchlib as b; t, p = b.strace_calls(sys.argv[2]); print(t, "-", b.top(p, 7))' "$HERE" "$t")"
    done | tee -a "$W/summary.txt"
fi
if [ -s "$W/failures.txt" ]; then
    echo
    echo "Failures (first lines):"
    head -40 "$W/failures.txt"
fi
if [ -n "$KEEP" ]; then
    cp "$W/results.tsv" "$W/summary.txt" "$KEEP/"
    [ ! -s "$W/failures.txt" ] || cp "$W/failures.txt" "$KEEP/"
    [ "$STRACE" != 1 ] || cp "$W"/strace-*.txt "$KEEP/"
    echo "kept in $KEEP: results.tsv, summary.txt$([ "$STRACE" != 1 ] || echo ", strace-*.txt")$([ ! -s "$W/failures.txt" ] || echo ", failures.txt")"
fi
exit "$st"
