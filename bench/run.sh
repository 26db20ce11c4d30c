#!/usr/bin/env bash
# Throughput benchmark: velkftp against curl, both against a private vsftpd on 127.0.0.1.
#
#   bench/run.sh                 1 GiB file, 9 pairs per direction, plain FTP
#   TLS=1 bench/run.sh           the same plain pairs, and FTPS pairs beside them in the same run
#   TLS=only bench/run.sh        FTPS pairs alone
#   SIZE_MB=256 PAIRS=7 bench/run.sh
#   KEEP=/some/dir bench/run.sh  then  bench/benchlib.py pool DIR1/results.tsv DIR2/results.tsv
#
# Settings (environment): SIZE_MB (test file size, MiB), PAIRS (velkftp/curl pairs per direction),
# WARMUP (unrecorded runs of each client per direction before the pairs), SMALL_CMDS (commands of
# the small-command script), VELKFTP_BIN (binary; default build/velkftp), TMPBASE (a tmpfs dir),
# SERVER_CPU / CLIENT_CPU (the CPU vsftpd and all its children run on, and the one every client
# run is held to; default the last two CPUs), KEEP (a directory that receives results.tsv, the
# strace summaries and summary.txt of the run; the work directory itself is removed at the end).
# TLS (0, 1 or only): FTPS runs against a second vsftpd that forces TLS on logins and data, with a
# self-signed certificate for IP 127.0.0.1 that both clients are told to trust. TLS_CIPHER: the one
# cipher that server accepts, so both clients use it; a TLS 1.3 suite name (default
# TLS_AES_256_GCM_SHA384, what both clients pick first by default) or a TLS 1.2 name (e.g.
# ECDHE-RSA-AES128-GCM-SHA256), which also holds the server to TLS 1.2.
# BASE_BIN: a second velkftp binary (e.g. one built before a change, or a variant) run in every
# pair as well, so that the figures of the two are measured in the same minutes; BASE_PROTOS
# limits it to the pairs of some protocols (ftp for a binary without TLS).
# All files (server root, test file, downloads, velkftp's console output) live on tmpfs.
# Exit status: 0 every target passes, 1 a target fails, 2 the run itself failed.
# Needs root: vsftpd drops to its ftp user for anonymous sessions.
set -euo pipefail

SIZE_MB=${SIZE_MB:-1024}
# Upload times on a shared virtual machine swing by a third from run to run for either client;
# nine pairs keep one unlucky run from deciding a median.
PAIRS=${PAIRS:-9}
WARMUP=${WARMUP:-1}
SMALL_CMDS=${SMALL_CMDS:-200}
TMPBASE=${TMPBASE:-/dev/shm}
HERE=$(cd "$(dirname "$0")" && pwd)
VELKFTP=${VELKFTP_BIN:-$HERE/../build/velkftp}
BASE=${BASE_BIN:-}
BASE_PROTOS=${BASE_PROTOS:-ftp ftps}
TLS=${TLS:-0}
TLS_CIPHER=${TLS_CIPHER:-TLS_AES_256_GCM_SHA384}
PY=/usr/bin/python3
LIB=$HERE/benchlib.py
TIMEOUT=60 # velkftp's per-wait time-out, seconds
# Left to the scheduler, the client sometimes shares a CPU with the server and sometimes not, and
# one client's times split into two groups; fixed CPUs give every run the same placement.
NCPU=$(nproc)
SERVER_CPU=${SERVER_CPU:-$((NCPU - 2))}
CLIENT_CPU=${CLIENT_CPU:-$((NCPU - 1))}
KEEP=${KEEP:-}

die() {
    echo "run.sh: $*" >&2
    exit 2
}

BENCH=run.sh BENCH_TOOLS=""
. "$HERE/prelude.sh"

ROOT=$W/root # the servers' anonymous root: not writable by the session, pub/ is
C=$W/client  # the clients' working directory (velkftp takes local names of 12 characters)
mkdir -p "$ROOT/pub" "$C" "$W/secure"
chmod 755 "$W" "$ROOT"
chown ftp "$ROOT/pub"

. "$HERE/servers.sh"

BYTES=$((SIZE_MB * 1048576))
head -c "$BYTES" /dev/urandom >"$C/test.bin"
chmod 644 "$C/test.bin"
ln "$C/test.bin" "$ROOT/pub/test.bin" # one copy of the data serves both directions

VOUT=$W/velkftp.out # velkftp's console output (chunk marks: about 5 MB per GiB), on tmpfs
LOGIN=("USER anonymous" "PASS bench@" "TYPE I")
LOGIN_TLS=("AUTH TLS" "USER anonymous" "PASS bench@" "PBSZ 0" "PROT P" "TYPE I")
if [ "$TLS_VERSION" = TLSv1.3 ]; then
    CURL_TLS=(--ssl-reqd --cacert "$W/cert.pem" --tlsv1.3 --tls13-ciphers "$TLS_CIPHER")
else
    CURL_TLS=(--ssl-reqd --cacert "$W/cert.pem" --tlsv1.2 --tls-max 1.2 --ciphers "$TLS_CIPHER")
fi

# The client command for a run; upload names are numbered, anonymous may not overwrite.
# ENV: the environment it runs with (velkftp trusts the test certificate through OpenSSL's
# SSL_CERT_FILE; curl is given it with --cacert).
client_cmd() { # client direction n proto
    local bin=$VELKFTP port=$CTRL login=("${LOGIN[@]}") url tls=()
    ENV=()
    [ "$1" = base ] && bin=$BASE
    if [ "$4" = ftps ]; then
        port=$CTRL_TLS
        login=("${LOGIN_TLS[@]}")
        tls=("${CURL_TLS[@]}")
        [ "$1" = curl ] || ENV=(SSL_CERT_FILE="$W/cert.pem")
    fi
    url=ftp://127.0.0.1:$port/pub
    case "$1/$2" in
    velkftp/download | base/download) CMD=("$bin" 127.0.0.1 "$port" "$TIMEOUT" "${login[@]}" PASV -down.bin "RETR pub/test.bin" QUIT) ;;
    velkftp/upload | base/upload) CMD=("$bin" 127.0.0.1 "$port" "$TIMEOUT" "${login[@]}" PASV +test.bin "STOR pub/up-$3.bin" QUIT) ;;
    curl/download) CMD=(curl -sS "${tls[@]}" -o down.bin "$url/test.bin") ;;
    curl/upload) CMD=(curl -sS "${tls[@]}" -T test.bin "$url/up-$3.bin") ;;
    esac
}

# Fails the run unless the transfer just made is whole and the client said so; velkftp's FTPS runs
# must also show the expected protocol and cipher, and a data connection that resumed the session.
check() { # client direction n status proto
    local got
    [ "$4" = 0 ] || { cat "$W/client.err" "$VOUT" 2>/dev/null | tail -5 >&2; die "$1 $2 #$3 ($5) exited $4"; }
    if [ "$1" != curl ]; then
        tail -c 100 "$VOUT" | grep -q "Exiting with errorlevel 0." || die "$1 $2 #$3 ($5): no success line"
        if [ "$5" = ftps ]; then
            grep -q "^TLS started: $TLS_VERSION, $TLS_CIPHER, certificate verified for \[127.0.0.1\]\." "$VOUT" ||
                die "$1 $2 #$3: no 'TLS started: $TLS_VERSION, $TLS_CIPHER' line"
            grep -q "^Data connection protected: $TLS_VERSION, session reused\." "$VOUT" ||
                die "$1 $2 #$3: no protected data connection that resumed the session"
        fi
    fi
    if [ "$2" = download ]; then got=$C/down.bin; else got=$ROOT/pub/up-$3.bin; fi
    cmp -s "$got" "$C/test.bin" || die "$1 $2 #$3 ($5): the transferred file differs from the original"
    rm -f "$got"
}

# Runs a command with ENV added to its environment (plain runs start as they always did).
launch() {
    if ((${#ENV[@]})); then env "${ENV[@]}" "$@"; else "$@"; fi
}

N=0
# The shell's own timing gives the client's user and system time to the millisecond (time -v
# rounds to 10 ms, a few per cent of a run's CPU time); /usr/bin/time still gives the peak RSS,
# because its small process is the one the client is forked from.
TIMEFORMAT='%3U %3S'
# Busy time of one CPU so far, in 1/100 s (/proc/stat: user nice system idle iowait irq softirq).
cpu_busy() { # cpu
    awk -v c="cpu$1" '$1 == c {print $2 + $3 + $4 + $7 + $8}' /proc/stat
}
# One timed run, recorded as: client direction pair start end max-RSS-KiB cpu-s size-MiB
# server-CPU-s protocol. Server CPU is the busy time of SERVER_CPU during the run: the server's
# share of the work, which on loopback includes some of what the client's sends set off.
timed() { # client direction pair proto
    local t0 t1 st=0 rss cpu s0 s1 srv
    N=$((N + 1))
    client_cmd "$1" "$2" "$N" "$4"
    rm -f "$C/down.bin"
    cd "$C"
    s0=$(cpu_busy "$SERVER_CPU")
    t0=$EPOCHREALTIME
    { time launch taskset -c "$CLIENT_CPU" /usr/bin/time -v -o "$W/time.txt" "${CMD[@]}" \
        >"$VOUT" 2>"$W/client.err" || st=$?; } 2>"$W/cpu.txt"
    t1=$EPOCHREALTIME
    s1=$(cpu_busy "$SERVER_CPU")
    cd "$HERE"
    check "$1" "$2" "$N" "$st" "$4"
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$W/time.txt")
    cpu=$(awk 'NF == 2 {printf "%.3f", $1 + $2}' "$W/cpu.txt")
    [ -n "$cpu" ] || die "$1 $2 #$N: no CPU time"
    srv=$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.2f", (b - a) / 100}')
    [ "$3" = warmup ] || printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$t0" "$t1" "$rss" \
        "$cpu" "$SIZE_MB" "$srv" "$4" >>"$W/results.tsv"
    printf '  %-4s %-8s %-8s %-6s %7.3f s  cpu %6s s  server cpu %5s s  %6s KiB\n' "$4" "$1" "$2" "$3" \
        "$(echo "$t1 - $t0" | sed 's/,/./g' | awk '{print $1 - $3}')" "$cpu" "$srv" "$rss"
}

# One run under strace -c -f, its summary kept as strace-CLIENT-DIRECTION.txt (plain FTP) or
# strace-ftps-CLIENT-DIRECTION.txt.
traced() { # client direction proto
    local st=0 name=strace-$1-$2.txt
    [ "$3" = ftps ] && name=strace-ftps-$1-$2.txt
    N=$((N + 1))
    client_cmd "$1" "$2" "$N" "$3"
    rm -f "$C/down.bin"
    cd "$C"
    launch taskset -c "$CLIENT_CPU" strace -c -f -o "$W/$name" "${CMD[@]}" >"$VOUT" 2>"$W/client.err" ||
        st=$?
    cd "$HERE"
    check "$1" "$2" "$N" "$st" "$3"
}

echo "velkftp benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
    "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) RAM, kernel $(uname -r)"
echo "tmpfs: $TMPBASE ($(df -h --output=size "$TMPBASE" | tail -1 | tr -d ' '))"
machine_settings
echo "other work: other people's test suites may run on the CPUs outside the two below"
echo "peers: vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null), $(curl --version | head -1 | cut -d' ' -f1-2)," \
    "$(openssl version | cut -d' ' -f1-2)"
echo "file: $SIZE_MB MiB of random bytes, $PAIRS pairs per direction and protocol ($PROTOS), $WARMUP warm-up run(s) each"
case " $PROTOS " in *" ftps "*) echo "FTPS: explicit (AUTH TLS), $TLS_VERSION $TLS_CIPHER, PROT P, session reuse required" ;; esac
echo "velkftp: $BIN_NOTE"
[ -z "$BASE" ] || echo "base (in the $BASE_PROTOS pairs): $BASE_NOTE"
echo "velkftp's console output goes to a file on tmpfs"
echo "CPUs: server (vsftpd and its children) on $SERVER_CPU, every client run on $CLIENT_CPU"
# Other work on the machine (builds, fuzzers) shifts both clients' times: say how busy it was.
busy=$("$PY" "$LIB" busy 2)
echo "other work before the runs: $busy (2 s sample), load average $(cut -d' ' -f1-3 /proc/loadavg)"
case $busy in 0.[0-4]*) ;; *) echo "run.sh: warning: the machine is busy ($busy); figures may be noisy" >&2 ;; esac

# curl says which protocol and cipher it used only when verbose: one untimed check per run.
case " $PROTOS " in *" ftps "*)
    client_cmd curl download check ftps
    cd "$C"
    "${CMD[@]}" -v >/dev/null 2>"$W/curl-v.txt" || { tail -5 "$W/curl-v.txt" >&2; die "curl's FTPS check failed"; }
    cd "$HERE"
    grep -q "SSL connection using $TLS_VERSION / $TLS_CIPHER" "$W/curl-v.txt" ||
        die "curl did not use $TLS_VERSION / $TLS_CIPHER: $(grep 'SSL connection using' "$W/curl-v.txt")"
    check curl download check 0 ftps
    echo "curl's check run: $(grep -m1 'SSL connection using' "$W/curl-v.txt" | sed 's/^\* //')"
    ;;
esac
echo

# The clients of one protocol's pairs, in the order they run.
clients() { # proto
    case " $BASE_PROTOS " in
    *" $1 "*) [ -z "$BASE" ] || { echo velkftp base curl; return; } ;;
    esac
    echo velkftp curl
}
for direction in download upload; do
    echo "$direction:"
    for ((i = 1; i <= WARMUP; i++)); do
        for proto in $PROTOS; do
            for client in $(clients "$proto"); do timed "$client" "$direction" warmup "$proto"; done
        done
    done
    # One pair of each protocol in turn: both protocols' figures come from the same minutes.
    for ((i = 1; i <= PAIRS; i++)); do
        for proto in $PROTOS; do
            for client in $(clients "$proto"); do timed "$client" "$direction" "$i" "$proto"; done
        done
    done
done

echo "strace runs:"
for proto in $PROTOS; do
    for direction in download upload; do
        traced velkftp "$direction" "$proto"
        traced curl "$direction" "$proto"
    done
done

# Small commands (plain FTP): the same login and QUIT with and without the NOOP/PWD lines between
# them.
case " $PROTOS " in *" ftp "*)
    {
        printf 'USER anonymous\r\nPASS bench@\r\n'
        for ((i = 0; i < SMALL_CMDS; i++)); do
            if ((i % 2 == 0)); then printf 'NOOP\r\n'; else printf 'PWD\r\n'; fi
        done
        printf 'QUIT\r\n'
    } >"$C/small.txt"
    printf 'USER anonymous\r\nPASS bench@\r\nQUIT\r\n' >"$C/empty.txt"
    for script in empty small; do
        st=0
        cd "$C"
        taskset -c "$CLIENT_CPU" strace -c -f -o "$W/strace-$script.txt" "$VELKFTP" 127.0.0.1 "$CTRL" "$TIMEOUT" \
            "!$script.txt" >"$VOUT" 2>"$W/client.err" || st=$?
        cd "$HERE"
        [ "$st" = 0 ] || die "small-command run ($script) exited $st"
        want=0
        [ "$script" = small ] && want=$SMALL_CMDS
        got=$(grep -Ec '^Sending >(NOOP|PWD)<\.\.\.Sent\.' "$VOUT" || true)
        [ "$got" = "$want" ] || die "small-command run ($script): $got commands sent, $want expected"
        replies=$(grep -Ec '^Reading control line\.\.\.>(200|257) ' "$VOUT" || true)
        [ "$replies" -ge "$want" ] || die "small-command run ($script): only $replies replies"
    done
    ;;
esac
echo "  done"

echo "other work after the runs: $("$PY" "$LIB" busy 2) (2 s sample)"
st=0
"$PY" "$LIB" summary "$W" "$SMALL_CMDS" >"$W/summary.txt" || st=$?
cat "$W/summary.txt"
if [ -n "$KEEP" ]; then
    cp "$W/results.tsv" "$W"/strace-*.txt "$W/summary.txt" "$KEEP/"
    echo "kept in $KEEP: results.tsv, strace-*.txt, summary.txt"
fi
exit "$st"
