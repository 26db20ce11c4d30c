#!/bin/bash
# Builds the libFuzzer targets with clang and runs them.
#
#   fuzz/run.sh build                  build only (fuzz/out/<target>)
#   fuzz/run.sh run TARGET LIMIT [N]   fuzz TARGET (reply, pasv, cmdfile, tls, or all) with N workers
#                                      (default 1); LIMIT is seconds ("300s") or a total count of
#                                      executions ("10000000"), shared among the workers
#   fuzz/run.sh merge TARGET           add the inputs of fuzz/out/corpus/TARGET that reach new
#                                      coverage to the kept corpus fuzz/corpus/TARGET
#   fuzz/run.sh stats TARGET           executions and crashes of TARGET's last run
#
# Inputs found while fuzzing collect in fuzz/out/corpus/<target> (seeded from fuzz/corpus/<target>);
# crashing inputs are written to fuzz/crashes/. Needs clang++ and libclang-rt-dev from Debian.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/fuzz/out
TARGETS="reply pasv cmdfile tls report"
CXX=${CXX_FUZZ:-clang++}
# Everything but main(), as the build's core library has it.
SOURCES=$(ls src/*.cpp src/net/*.cpp | grep -v '^src/main\.cpp$')

# Prints the usage text and fails.
usage() {
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# Builds one target into $OUT/<target>.
build_one() {
    mkdir -p "$OUT"
    # shellcheck disable=SC2086
    "$CXX" -std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=all -Isrc -o "$OUT/$1" "fuzz/$1_fuzz.cpp" $SOURCES -lssl -lcrypto
}

build_all() {
    for t in $TARGETS; do
        build_one "$t" &
    done
    wait
    for t in $TARGETS; do
        [ -x "$OUT/$t" ] || { echo "build of $t failed" >&2; exit 1; }
    done
}

# Returns the options that fit a target's inputs.
options_of() {
    case $1 in
    pasv) echo "-max_len=80" ;;
    cmdfile) echo "-max_len=2048" ;;
    *) echo "-max_len=4096" ;;
    esac
}

# Fuzzes one target: $1 target, $2 limit, $3 workers.
run_one() {
    local t=$1 limit=$2 workers=$3
    local corpus=$OUT/corpus/$t
    mkdir -p "$corpus" "$ROOT/fuzz/crashes"
    local lim
    case $limit in
    *s) lim="-max_total_time=${limit%s}" ;;
    *) lim="-runs=$(( (limit + workers - 1) / workers ))" ;;
    esac
    local seeds=()
    [ -d "$ROOT/fuzz/corpus/$t" ] && seeds=("$ROOT/fuzz/corpus/$t")
    local log=$OUT/$t.log
    echo "fuzzing $t: $limit, $workers worker(s); log in $log*"
    # shellcheck disable=SC2046
    if [ "$workers" -gt 1 ]; then
        # Each job is one fuzzing process sharing the corpus directory; their logs are fuzz-N.log.
        (cd "$OUT" && "$OUT/$t" $(options_of "$t") "$lim" -jobs="$workers" -workers="$workers" \
            -print_final_stats=1 -artifact_prefix="$ROOT/fuzz/crashes/$t-" \
            "$corpus" "${seeds[@]}" >"$log" 2>&1) || true
        mkdir -p "$OUT/logs-$t"
        mv "$OUT"/fuzz-*.log "$OUT/logs-$t/" 2>/dev/null || true
    else
        "$OUT/$t" $(options_of "$t") "$lim" -print_final_stats=1 \
            -artifact_prefix="$ROOT/fuzz/crashes/$t-" "$corpus" "${seeds[@]}" >"$log" 2>&1 || true
    fi
    summarise "$t"
}

# Prints the executions done and any crash files of a target.
summarise() {
    local t=$1 logs
    # With workers the main log repeats each job's log: count the jobs' logs alone.
    logs=$(ls "$OUT/logs-$t"/*.log 2>/dev/null || ls "$OUT/$t.log")
    # shellcheck disable=SC2086
    awk '/stat::number_of_executed_units/ {n += $2} END {printf "  executions: %d\n", n}' $logs
    local crashes
    crashes=$(ls "$ROOT/fuzz/crashes/$t-"* 2>/dev/null || true)
    if [ -n "$crashes" ]; then
        echo "  crashes:"; echo "$crashes" | sed 's/^/    /'
    else
        echo "  crashes: none"
    fi
}

# Adds to the kept corpus of a target the fuzzing corpus's inputs that reach new coverage; the
# kept inputs (the named hand-made seeds among them) stay as they are.
merge_one() {
    local t=$1
    local kept=$ROOT/fuzz/corpus/$t
    mkdir -p "$kept" "$OUT/corpus/$t"
    local before
    before=$(ls "$kept" | wc -l)
    # shellcheck disable=SC2046
    "$OUT/$t" $(options_of "$t") -merge=1 "$kept" "$OUT/corpus/$t" >"$OUT/$t-merge.log" 2>&1 ||
        { echo "merge of $t failed; see $OUT/$t-merge.log" >&2; exit 1; }
    echo "$t: $(ls "$kept" | wc -l) inputs kept ($before before), $(cat "$kept"/* | wc -c) bytes"
}

[ $# -ge 1 ] || usage
case $1 in
build) build_all ;;
run)
    [ $# -ge 3 ] || usage
    build_all
    if [ "$2" = all ]; then set -- run "$TARGETS" "${@:3}"; fi
    for t in $2; do
        rm -rf "$OUT/logs-$t"
        run_one "$t" "$3" "${4:-1}"
    done
    ;;
merge)
    [ $# -ge 2 ] || usage
    if [ "$2" = all ]; then set -- merge "$TARGETS"; fi
    for t in $2; do merge_one "$t"; done
    ;;
stats)
    [ $# -ge 2 ] || usage
    if [ "$2" = all ]; then set -- stats "$TARGETS"; fi
    for t in $2; do echo "$t:"; summarise "$t"; done
    ;;
*) usage ;;
esac
