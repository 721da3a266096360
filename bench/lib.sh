# shellcheck shell=bash
# What the benchmarks share; sourced by bench/bench_*.sh.
#
#   bench_start NAME TOOL...   the xtls to measure (XTLS_BIN_DIR, else an
#                              optimised build into build-bench/), the tools
#                              needed (missing: exit 1), a work directory
#                              $WORK removed at exit
#   have TOOL                  true when TOOL is on the path
#   make_pair NAME MIB OPTS [TYPE]
#                              $WORK/NAME.vol, a volume made by mke2fs -t
#                              TYPE (ext2 unless named) OPTS, and
#                              $WORK/NAME.disk, a hard disk
#                              holding the same volume in its first
#                              partition at sector 63 (PART_OFFSET bytes);
#                              then fill_pair NAME after changing NAME.vol
#   xt bare|part NAME COMMAND...  COMMAND run with the drive variables that
#                              serve NAME's bare volume (a diskette) or its
#                              partition to xtls
#   fails_on PROGRAM NAME ARG...  PROGRAM run with ARGs on a copy of NAME's
#                              partition: false, after printing the first
#                              line of its output, when it ends with a
#                              status other than 0 (a writing command that
#                              refuses a volume it cannot change yet)
#   time_us COMMAND...         wall-clock microseconds of one run
#   peak_kib COMMAND...        its maximum resident set (KiB); COMMAND is a
#                              program, not a shell function
#   measure KIND TOOL...       the timed runs (see below); time_table the table
#   median, ratio A B, ms US   arithmetic for the tables
#   ratios NAME=VALUE...       the closing line every benchmark prints:
#                              xtls over the best peer (…/peer) and over the
#                              plain-file limit (…/dd), one run's ratios
# Times are medians of RUNS runs taken round robin, so that drift on a
# busy machine hits every tool alike. Not part of the test suite.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
export TZ=UTC

SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PART_OFFSET=$((63 * 512))

bench_start() {
    local name=$1 tool
    shift
    if [[ -z ${XTLS_BIN_DIR:-} ]]; then
        XTLS_BIN_DIR=$SOURCE_DIR/build-bench
        cmake -S "$SOURCE_DIR" -B "$XTLS_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
        ninja -C "$XTLS_BIN_DIR" -j2 xtls mkdisk >/dev/null
    fi
    [[ -x $XTLS_BIN_DIR/xtls && -x $XTLS_BIN_DIR/mkdisk ]] ||
        { echo "no xtls or mkdisk in $XTLS_BIN_DIR (build first)" >&2; exit 1; }
    for tool in mke2fs debugfs "$@"; do
        have "$tool" || { echo "$tool is needed" >&2; exit 1; }
    done
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/xtls-$name.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
}

have() { command -v "$1" >/dev/null 2>&1; }

make_pair() {
    local name=$1 mib=$2 options=$3
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F -t "${4:-ext2}" $options "$WORK/$name.vol" "${mib}M" >/dev/null
    fill_pair "$name"
}

fill_pair() {
    local name=$1 kib
    kib=$(($(stat -c %s "$WORK/$name.vol") / 1024))
    rm -f "$WORK/$name.disk"
    "$XTLS_BIN_DIR/mkdisk" "$WORK/$name.disk" --heads 255 --sectors 63 --primary "83:auto:${kib}K" \
        --fill "1:$WORK/$name.vol" >/dev/null
}

xt() {
    local mode=$1 name=$2
    shift 2
    case $mode in
        bare) XTLS_FD0=$WORK/$name.vol XTDISK=/dev/fd0 "$@" ;;
        part) XTLS_HD0=$WORK/$name.disk "$@" ;;
    esac
}

fails_on() {
    local program=$1 name=$2 status=0
    shift 2
    cp --sparse=always "$WORK/$name.disk" "$WORK/probe.disk"
    XTLS_HD0=$WORK/probe.disk "$program" "$@" >"$WORK/probe.out" 2>&1 </dev/null || status=$?
    rm -f "$WORK/probe.disk"
    if ((status != 0)); then
        head -n 1 "$WORK/probe.out"
        return 1
    fi
}

now_us() { local t=${EPOCHREALTIME/./}; echo "$((10#$t))"; }

time_us() {
    local t0 t1
    t0=$(now_us)
    "$@"
    t1=$(now_us)
    echo $((t1 - t0))
}

peak_kib() {
    /usr/bin/time -f %M -o "$WORK/.rss" "$@" >/dev/null 2>&1
    cat "$WORK/.rss"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }

# measure KIND TOOL...: RUNS timed runs of every TOOL on KIND in turns, each
# run `run_case TOOL KIND` after an untimed `prepare TOOL KIND` (both defined
# by the benchmark); TIME[TOOL] becomes the median in microseconds.
declare -A TIME
measure() {
    local kind=$1 i tool
    shift
    for tool in "$@"; do : >"$WORK/times.$tool"; done
    for ((i = 0; i < RUNS; i++)); do
        for tool in "$@"; do
            prepare "$tool" "$kind"
            time_us run_case "$tool" "$kind" >>"$WORK/times.$tool"
        done
    done
    for tool in "$@"; do TIME[$tool]=$(median <"$WORK/times.$tool"); done
}

# time_table PEER TOOL...: every tool's median, over dd's (where dd was
# measured) and over PEER (microseconds).
time_table() {
    local peer=$1 tool t floor
    shift
    printf '%-8s %10s %12s %12s\n' tool "time ms" "x dd floor" "x best peer"
    for tool in "$@"; do
        t=${TIME[$tool]} floor=-
        [[ -n ${TIME[dd]:-} ]] && floor=$(ratio "$t" "${TIME[dd]}")
        printf '%-8s %10s %12s %12s\n' "$tool" "$(ms "$t")" "$floor" "$(ratio "$t" "$peer")"
    done
}

# The smallest of the times named (microseconds), ignoring empty ones.
best_of() { printf '%s\n' "$@" | grep . | sort -n | head -n 1; }

ratios() { echo "$*"; }
