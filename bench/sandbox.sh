#!/usr/bin/env bash
# What the confinement costs: the same velkftp binary confined (the default) and with
# VELKFTP_SANDBOX=0, in pairs whose order alternates, against a private vsftpd on 127.0.0.1 set
# up as bench/run.sh sets it up (bench/prelude.sh, bench/servers.sh): a 1 GiB download and
# upload, and many small files each way in one session.
#
#   bench/sandbox.sh                          5 pairs of each case, plain FTP
#   PAIRS=3 SIZE_MB=256 N=200 bench/sandbox.sh
#
# Settings (environment): SIZE_MB (big file, MiB, default 1024), N and K (small files per
# session and KiB each, default 500 and 16), PAIRS (default 5), VELKFTP_BIN, SERVER_CPU and
# CLIENT_CPU (default the last two CPUs), TMPBASE (a tmpfs directory), KEEP (a directory that
# receives results.tsv).
# Recorded per run: wall time and the client's CPU time (user + system). Printed: per case and
# measure, the median of the pairs' ratios confined / unconfined, and its spread.
# Exit status: 0 every median ratio is at most 1.02, 1 one is over, 2 the run itself failed.
set -euo pipefail

SIZE_MB=${SIZE_MB:-1024}
N=${N:-500}
K=${K:-16}
PAIRS=${PAIRS:-5}
TMPBASE=${TMPBASE:-/dev/shm}
HERE=$(cd "$(dirname "$0")" && pwd)
VELKFTP=${VELKFTP_BIN:-$HERE/../build/velkftp}
BASE=
TLS=0
TLS_CIPHER=TLS_AES_256_GCM_SHA384
PY=/usr/bin/python3
LIB=$HERE/benchlib.py
TIMEOUT=60
NCPU=$(nproc)
SERVER_CPU=${SERVER_CPU:-$((NCPU - 2))}
CLIENT_CPU=${CLIENT_CPU:-$((NCPU - 1))}
KEEP=${KEEP:-}

die() {
    echo "sandbox.sh: $*" >&2
    exit 2
}

BENCH=sandbox.sh BENCH_TOOLS=""
. "$HERE/prelude.sh"

ROOT=$W/root
C=$W/client
mkdir -p "$ROOT/pub/m" "$C" "$W/secure"
chmod 755 "$W" "$ROOT"
chown ftp "$ROOT/pub"

. "$HERE/servers.sh"

head -c $((SIZE_MB * 1048576)) /dev/urandom >"$C/test.bin"
chmod 644 "$C/test.bin"
ln "$C/test.bin" "$ROOT/pub/test.bin"
for i in $(seq -f %04g 1 "$N"); do
    head -c $((K * 1024)) /dev/urandom >"$C/f$i"
    chmod 644 "$C/f$i"
    ln "$C/f$i" "$ROOT/pub/m/f$i"
done

LOGIN=("USER anonymous" "PASS bench@" "TYPE I")
# The command file of a small files' session; uploads get names of their own a run, as
# anonymous may not overwrite.
many_file() { # direction run
    {
        printf '%s\n' "${LOGIN[@]}"
        for i in $(seq -f %04g 1 "$N"); do
            if [ "$1" = download ]; then
                printf 'PASV\n-d%s\nRETR pub/m/f%s\n' "$i" "$i"
            else
                printf 'PASV\n+f%s\nSTOR pub/u%s-f%s\n' "$i" "$2" "$i"
            fi
        done
        echo QUIT
    } >"$W/many.cmd"
}

OUT=$W/results.tsv
: >"$OUT"
TIMEFORMAT='%3U %3S'
RUN=0
# One timed run: case confinement pair, recorded as case, sandbox, pair, wall, cpu.
timed() { # case sandbox pair
    local cmd st=0 t0 t1 u s
    RUN=$((RUN + 1))
    case $1 in
    big-download) cmd=("$VELKFTP" 127.0.0.1 "$CTRL" "$TIMEOUT" "${LOGIN[@]}" PASV -down.bin "RETR pub/test.bin" QUIT) ;;
    big-upload) cmd=("$VELKFTP" 127.0.0.1 "$CTRL" "$TIMEOUT" "${LOGIN[@]}" PASV +test.bin "STOR pub/up-$RUN.bin" QUIT) ;;
    many-download) many_file download "$RUN" && cmd=("$VELKFTP" 127.0.0.1 "$CTRL" "$TIMEOUT" "!$W/many.cmd") ;;
    many-upload) many_file upload "$RUN" && cmd=("$VELKFTP" 127.0.0.1 "$CTRL" "$TIMEOUT" "!$W/many.cmd") ;;
    esac
    cd "$C"
    t0=$EPOCHREALTIME
    { time env VELKFTP_SANDBOX="$2" taskset -c "$CLIENT_CPU" "${cmd[@]}" >"$W/out.txt" 2>"$W/err.txt" || st=$?; } 2>"$W/cpu.txt"
    t1=$EPOCHREALTIME
    [ "$st" = 0 ] || { tail -3 "$W/out.txt" "$W/err.txt" >&2; die "$1 sandbox=$2 exited $st"; }
    read -r u s <"$W/cpu.txt"
    case $1 in
    big-download) cmp -s down.bin test.bin || die "$1: the file differs" && rm -f down.bin ;;
    big-upload) cmp -s "$ROOT/pub/up-$RUN.bin" test.bin || die "$1: the file differs" && rm -f "$ROOT/pub/up-$RUN.bin" ;;
    many-download) cmp -s d0001 f0001 && cmp -s "d$(printf %04d "$N")" "f$(printf %04d "$N")" || die "$1: a file differs" && rm -f d[0-9]* ;;
    many-upload) cmp -s "$ROOT/pub/u$RUN-f0001" f0001 || die "$1: a file differs" && rm -f "$ROOT/pub/u$RUN"-f* ;;
    esac
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$(echo "$t1 - $t0" | bc -l)" "$(echo "$u + $s" | bc -l)" >>"$OUT"
}

command -v bc >/dev/null || die "bc is missing (apt-get install bc)"
echo "sandbox.sh: $BIN_NOTE; server CPU $SERVER_CPU, client CPU $CLIENT_CPU; $PAIRS pairs"
for c in big-download big-upload many-download many-upload; do
    timed "$c" 1 0 >/dev/null # warm-up, not recorded
    sed -i '$d' "$OUT"
    for p in $(seq 1 "$PAIRS"); do
        # the order within a pair alternates, so that neither side always runs second
        if [ $((p % 2)) = 1 ]; then timed "$c" 1 "$p"; timed "$c" 0 "$p"; else timed "$c" 0 "$p"; timed "$c" 1 "$p"; fi
    done
done
[ -z "$KEEP" ] || cp "$OUT" "$KEEP/results.tsv"

"$PY" - "$OUT" <<'PYEOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    case, sandbox, pair, wall, cpu = line.split()
    runs.setdefault((case, pair), {})[sandbox] = (float(wall), float(cpu))
worst = 0.0
print("%-14s %-5s %8s %8s %6s  (confined / unconfined, median of the pairs; min-max)" %
      ("case", "what", "conf", "unconf", "ratio"))
for case in ["big-download", "big-upload", "many-download", "many-upload"]:
    pairs = [v for (c, _), v in sorted(runs.items()) if c == case and "0" in v and "1" in v]
    for i, what in enumerate(["wall", "cpu"]):
        ratios = [p["1"][i] / p["0"][i] for p in pairs if p["0"][i] > 0]
        med = statistics.median(ratios)
        worst = max(worst, med)
        print("%-14s %-5s %8.3f %8.3f %6.3f  %.3f-%.3f" % (
            case, what, statistics.median(p["1"][i] for p in pairs),
            statistics.median(p["0"][i] for p in pairs), med, min(ratios), max(ratios)))
print("target: every median ratio at most 1.02: %s" % ("pass" if worst <= 1.02 else "FAIL"))
sys.exit(0 if worst <= 1.02 else 1)
PYEOF
