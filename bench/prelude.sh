# What bench/run.sh and bench/many.sh share before their servers start, sourced by both: the
# protocols TLS asks for, the checks of the settings and the machine, the tools (from Debian's
# packages when missing), the work directory W with its cleanup, and private copies of the
# binaries. BENCH names the script (for its messages), BENCH_TOOLS the clients it needs besides
# curl; die, VELKFTP, BASE, TMPBASE, SERVER_CPU, CLIENT_CPU, KEEP, PAIRS, TLS and TLS_CIPHER are
# the script's.
case $TLS in
0) PROTOS="ftp" ;;
1) PROTOS="ftp ftps" ;;
only) PROTOS="ftps" ;;
*) die "TLS=$TLS: use 0, 1 or only" ;;
esac
case $TLS_CIPHER in
TLS_*) TLS_VERSION=TLSv1.3 ;;
*) TLS_VERSION=TLSv1.2 ;;
esac

[ "$(id -u)" = 0 ] || die "needs root (vsftpd with anonymous sessions)"
[ -x "$VELKFTP" ] || die "no velkftp binary at $VELKFTP (cmake -S . -B build && cmake --build build)"
VELKFTP=$(cd "$(dirname "$VELKFTP")" && pwd)/$(basename "$VELKFTP")
if [ -n "$BASE" ]; then
    [ -x "$BASE" ] || die "no binary at BASE_BIN=$BASE"
    BASE=$(cd "$(dirname "$BASE")" && pwd)/$(basename "$BASE")
fi
[ "$(stat -f -c %T "$TMPBASE")" = tmpfs ] || die "$TMPBASE is not a tmpfs"
[ "$SERVER_CPU" != "$CLIENT_CPU" ] || die "SERVER_CPU and CLIENT_CPU are both $SERVER_CPU"
for cpu in "$SERVER_CPU" "$CLIENT_CPU"; do
    taskset -c "$cpu" true 2>/dev/null || die "cannot run on CPU $cpu"
done
if [ -n "$KEEP" ]; then
    mkdir -p "$KEEP" || die "cannot make $KEEP"
    KEEP=$(cd "$KEEP" && pwd)
fi
[ "$PAIRS" -ge 3 ] || echo "$BENCH: note: PAIRS=$PAIRS; medians of fewer than 3 rounds mean little" >&2

# Tools, from Debian's packages when missing.
missing=""
[ -x /usr/sbin/vsftpd ] || missing="$missing vsftpd"
command -v curl >/dev/null || missing="$missing curl"
for tool in $BENCH_TOOLS; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
command -v strace >/dev/null || missing="$missing strace"
command -v taskset >/dev/null || missing="$missing util-linux"
command -v openssl >/dev/null || missing="$missing openssl"
[ -x /usr/bin/time ] || missing="$missing time"
if [ -n "$missing" ]; then
    echo "installing:$missing"
    # shellcheck disable=SC2086 # a list of package names, split on purpose
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi
getent passwd ftp >/dev/null || die "no 'ftp' user for vsftpd's anonymous sessions"

W=$(mktemp -d "$TMPBASE/velk-${BENCH%.sh}.XXXXXX")
SERVER_PIDS=()
cleanup() {
    local pid
    for pid in "${SERVER_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

# A private copy: a rebuild of the tree during the run must not change what is measured.
cp "$VELKFTP" "$W/velkftp"
BIN_NOTE="$VELKFTP, sha256 $(sha256sum "$VELKFTP" | cut -c1-12), tree $(git -C "$HERE/.." describe --always --dirty 2>/dev/null || echo unknown) at start"
VELKFTP=$W/velkftp
if [ -n "$BASE" ]; then
    BASE_NOTE="$BASE, sha256 $(sha256sum "$BASE" | cut -c1-12)"
    cp "$BASE" "$W/velkftp-base"
    BASE=$W/velkftp-base
fi

# Prints the machine's settings that move the figures: the congestion control (BBR paces on
# loopback, which puts the receiver's work on the sender's CPU), whether the kernel zeroes new
# pages (init_on_alloc: the server spends much of its upload CPU clearing them) and the key
# exchange groups the OpenSSL configuration puts first (a server that takes only P-256 answers
# a P-384 key share with a HelloRetryRequest).
machine_settings() {
    local cc ioa="" conf groups
    cc=$(cat /proc/sys/net/ipv4/tcp_congestion_control 2>/dev/null || echo unknown)
    case " $(cat /proc/cmdline) " in
    *" init_on_alloc=1 "* | *" init_on_alloc=on "*) ioa="on (kernel command line)" ;;
    *" init_on_alloc=0 "* | *" init_on_alloc=off "*) ioa="off (kernel command line)" ;;
    esac
    if [ -z "$ioa" ]; then
        if { zcat /proc/config.gz 2>/dev/null || cat "/boot/config-$(uname -r)" 2>/dev/null; } |
            grep -q '^CONFIG_INIT_ON_ALLOC_DEFAULT_ON=y'; then
            ioa="on (the kernel's default)"
        else
            ioa="off or unknown (no init_on_alloc= and no CONFIG_INIT_ON_ALLOC_DEFAULT_ON=y found)"
        fi
    fi
    conf=${OPENSSL_CONF:-$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')/openssl.cnf}
    # the first Groups line of the configuration or of the files it includes
    groups=$(awk '/^[[:space:]]*#/ {next}
        /^[[:space:]]*\.include/ {f = $0; sub(/^[^=]*=[[:space:]]*/, "", f); sub(/^\.include[[:space:]]*/, "", f)
            while ((getline l < f) > 0) if (l !~ /^[[:space:]]*#/ && l ~ /(^|::)Groups[[:space:]]*=/ && g == "") g = l}
        /(^|::)Groups[[:space:]]*=/ && g == "" {g = $0}
        END {sub(/^[^=]*=[[:space:]]*/, "", g); print g}' "$conf" 2>/dev/null)
    echo "settings: congestion control $cc; init_on_alloc $ioa"
    echo "OpenSSL groups ($conf): ${groups:-none set: the built-in default}"
}
