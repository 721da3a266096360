#!/usr/bin/env bash
# Listing a directory of 5,000 entries in long format: xtls against
# debugfs "ls -l" and e2ls -l (e2tools) on the same volumes, side by side:
# a revision-0 volume with 1 KiB blocks, and a volume of today's defaults
# (mke2fs -t ext2 -T default: 4 KiB blocks, 256-byte inodes, dir_index,
# filetype and the other default features).
#
#   bench/bench_list.sh            builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...     uses the xtls in DIR instead
#   RUNS=N                         timed runs per tool (default 9; median shown)
#   ENTRIES=N                      entries in the directory (default 5000)
#
# Not part of the test suite. Times are the wall-clock time and the processor
# time (user plus system) of each run, process start included, with a warm
# page cache; every tool's output goes to a file. On a busy machine the
# processor time is the steadier of the two.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-9}
ENTRIES=${ENTRIES:-5000}
if [[ -z ${XTLS_BIN_DIR:-} ]]; then
    XTLS_BIN_DIR=$SOURCE_DIR/build-bench
    cmake -S "$SOURCE_DIR" -B "$XTLS_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
    ninja -C "$XTLS_BIN_DIR" -j2 xtls mkdisk >/dev/null
fi
XTLS=$XTLS_BIN_DIR/xtls
MKDISK=$XTLS_BIN_DIR/mkdisk
[[ -x $XTLS && -x $MKDISK ]] || { echo "no xtls or mkdisk in $XTLS_BIN_DIR" >&2; exit 1; }
for tool in mke2fs debugfs; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
HAVE_E2LS=yes
command -v e2ls >/dev/null || HAVE_E2LS=
export TZ=UTC

WORK=$(mktemp -d "${TMPDIR:-/tmp}/xtls-bench-list.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
OUT=$WORK/out

# make_images KIND MKE2FS_OPTIONS: a volume (for the peers) holding /dir with
# ENTRIES empty files, and a hard disk holding the same volume in its first
# partition at sector 63 (for xtls).
make_images() {
    local kind=$1 options=$2 k
    {
        echo "mkdir dir"
        echo "cd dir"
        for ((k = 0; k < ENTRIES; k++)); do printf 'write /dev/null file_%05d\n' "$k"; done
    } >"$WORK/commands"
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F -t ext2 $options -N $((ENTRIES + 1000)) "$WORK/$kind.vol" 64M >/dev/null
    debugfs -w -f "$WORK/commands" "$WORK/$kind.vol" >/dev/null 2>&1
    "$MKDISK" "$WORK/$kind.disk" --heads 16 --sectors 63 --primary "83:auto:65536K" \
        --fill "1:$WORK/$kind.vol" >/dev/null
}

# The commands compared; each lists /dir of image KIND into $OUT.
run_tool() {
    local tool=$1 kind=$2
    case $tool in
        xtls) XTLS_HD0="$WORK/$kind.disk" "$XTLS" /dir/ >"$OUT" ;;
        debugfs) debugfs -R "ls -l /dir" "$WORK/$kind.vol" >"$OUT" 2>/dev/null ;;
        e2ls) e2ls -l "$WORK/$kind.vol:/dir" >"$OUT" ;;
    esac
}

# Entries that each tool's output names (every tool prints one line each).
entries_listed() { grep -c 'file_[0-9]\{5\}' "$OUT" || true; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

tools=(xtls debugfs)
[[ -n $HAVE_E2LS ]] && tools+=(e2ls)

# bench_kind KIND: WALL[KIND.tool] and CPU[KIND.tool] are the median times in
# microseconds; a tool that does not list the directory whole is left out for
# that kind (SKIPPED[KIND.tool]).
declare -A WALL CPU SKIPPED
TIMEFORMAT='%3R %3U %3S'
bench_kind() {
    local kind=$1 tool i n
    local timed=()
    for tool in "${tools[@]}"; do  # one untimed run checks the output and warms the cache
        if run_tool "$tool" "$kind" && n=$(entries_listed) && ((n == ENTRIES)); then
            timed+=("$tool")
        else
            SKIPPED[$kind.$tool]="listed ${n:-0} of $ENTRIES entries: $(head -c 200 "$OUT" | head -n 2 | tr '\n' ' ')"
        fi
    done
    for tool in "${timed[@]}"; do : >"$WORK/times.$tool"; done
    for ((i = 0; i < RUNS; i++)); do  # round robin, so that drift hits all alike
        for tool in "${timed[@]}"; do
            { time run_tool "$tool" "$kind"; } 2>>"$WORK/times.$tool"
        done
    done
    for tool in "${timed[@]}"; do
        WALL[$kind.$tool]=$(awk '{ print int($1 * 1e6) }' "$WORK/times.$tool" | median)
        CPU[$kind.$tool]=$(awk '{ print int(($2 + $3) * 1e6) }' "$WORK/times.$tool" | median)
    done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }

kinds=("rev0-1k:-r 0 -b 1024 -O none" "default:-T default")
echo "Listing /dir/ of $ENTRIES entries in long format; median of $RUNS runs, warm cache."
[[ -n $HAVE_E2LS ]] || echo "note: e2ls (Debian package e2tools) is not installed; that peer is left out."
for entry in "${kinds[@]}"; do
    kind=${entry%%:*}
    make_images "$kind" "${entry#*:}"
    bench_kind "$kind"
    echo
    echo "== $kind (mke2fs -t ext2 ${entry#*:}), directory of $(debugfs -R 'stat /dir' "$WORK/$kind.vol" 2>/dev/null |
        awk '/Size:/ { for (i = 1; i <= NF; i++) if ($i == "Size:") print $(i + 1) }' | head -n 1) bytes"
    printf '%-8s %10s %12s %10s %12s\n' tool "wall ms" "xtls / tool" "cpu ms" "xtls / tool"
    for tool in "${tools[@]}"; do
        if [[ -n ${SKIPPED[$kind.$tool]:-} ]]; then
            printf '%-8s %s\n' "$tool" "not measured: ${SKIPPED[$kind.$tool]}"
            continue
        fi
        wall=${WALL[$kind.$tool]} cpu=${CPU[$kind.$tool]}
        if [[ -n ${WALL[$kind.xtls]:-} ]]; then
            printf '%-8s %10s %12s %10s %12s\n' "$tool" "$(ms "$wall")" "$(ratio "${WALL[$kind.xtls]}" "$wall")" \
                "$(ms "$cpu")" "$(ratio "${CPU[$kind.xtls]}" "$cpu")"
        else
            printf '%-8s %10s %12s %10s %12s\n' "$tool" "$(ms "$wall")" - "$(ms "$cpu")" -
        fi
    done
done
