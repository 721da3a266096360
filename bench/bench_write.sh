#!/usr/bin/env bash
# Copying a 30 MiB file into an ext2 volume: xtput against debugfs "write"
# and e2cp (e2tools) on the same fresh revision-0 volume with 1 KiB blocks,
# side by side, with `dd conv=fsync` writing the same bytes to a plain file as
# the floor. Every tool brings what it wrote to stable storage before it ends.
#
#   bench/bench_write.sh            builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...      uses the xtls in DIR instead
#   RUNS=N                          timed runs per tool (default 7; median shown)
#
# Not part of the test suite. Times are wall-clock; each run starts from a
# fresh copy of the image, synced before the clock starts.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-7}
if [[ -z ${XTLS_BIN_DIR:-} ]]; then
    XTLS_BIN_DIR=$SOURCE_DIR/build-bench
    cmake -S "$SOURCE_DIR" -B "$XTLS_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
    ninja -C "$XTLS_BIN_DIR" -j2 xtls mkdisk >/dev/null
fi
XTPUT=$XTLS_BIN_DIR/xtput
MKDISK=$XTLS_BIN_DIR/mkdisk
[[ -x $XTPUT && -x $MKDISK ]] || { echo "no xtput or mkdisk in $XTLS_BIN_DIR" >&2; exit 1; }
for tool in mke2fs debugfs e2fsck dd; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
HAVE_E2CP=yes
command -v e2cp >/dev/null || HAVE_E2CP=

WORK=$(mktemp -d "${TMPDIR:-/tmp}/xtls-bench-write.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

head -c $((30 * 1048576)) /dev/urandom >"$WORK/f30"

# The template: a 48 MiB volume (for the peers) and a hard disk holding the
# same volume in its first partition at sector 63 (for xtput).
mke2fs -q -F -t ext2 -r 0 -b 1024 -O none "$WORK/template.vol" 48M >/dev/null
debugfs -w -R "mkdir d" "$WORK/template.vol" >/dev/null 2>&1
"$MKDISK" "$WORK/template.disk" --heads 16 --sectors 63 --primary "83:auto:49152K" \
    --fill "1:$WORK/template.vol" >/dev/null
PART_OFFSET=$((63 * 512))

# fresh TOOL: the image that TOOL writes into, copied anew from the template.
fresh() {
    rm -f "$WORK/run.img"
    case $1 in
        xtput) cp --sparse=always "$WORK/template.disk" "$WORK/run.img" ;;
        dd) ;;
        *) cp --sparse=always "$WORK/template.vol" "$WORK/run.img" ;;
    esac
    sync
}

run_tool() {
    case $1 in
        xtput) env XTLS_HD0="$WORK/run.img" "$XTPUT" -q "$WORK/f30" /d/f30 >/dev/null ;;
        debugfs) debugfs -w -R "write $WORK/f30 d/f30" "$WORK/run.img" >/dev/null 2>&1 ;;
        e2cp) e2cp "$WORK/f30" "$WORK/run.img:/d/f30" ;;
        dd) dd if="$WORK/f30" of="$WORK/run.img" bs=1M conv=fsync status=none ;;
    esac
}

# The file as written, read back by debugfs, and e2fsck on the volume.
check() {
    local image=$WORK/run.img
    [[ $1 == xtput ]] && image="$WORK/run.img?offset=$PART_OFFSET"
    [[ $1 == dd ]] && { cmp -s "$WORK/run.img" "$WORK/f30"; return; }
    debugfs -R "dump /d/f30 $WORK/back" "$image" >/dev/null 2>&1
    cmp -s "$WORK/back" "$WORK/f30" && e2fsck -fn "$image" >/dev/null 2>&1
}

now_us() { local t=${EPOCHREALTIME/./}; echo "$((10#$t))"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }

tools=(xtput debugfs)
[[ -n $HAVE_E2CP ]] && tools+=(e2cp)
tools+=(dd)

# Every tool must write the right bytes and leave a clean volume.
for tool in "${tools[@]}"; do
    fresh "$tool"
    run_tool "$tool"
    check "$tool" || { echo "$tool: wrong contents or a damaged volume" >&2; exit 1; }
    : >"$WORK/times.$tool"
done
declare -A TIME
for ((i = 0; i < RUNS; i++)); do  # round robin, so that drift hits all alike
    for tool in "${tools[@]}"; do
        fresh "$tool"
        t0=$(now_us)
        run_tool "$tool"
        t1=$(now_us)
        echo $((t1 - t0)) >>"$WORK/times.$tool"
    done
done
for tool in "${tools[@]}"; do TIME[$tool]=$(median <"$WORK/times.$tool"); done

echo "Copying a 30 MiB file in; revision-0 volume, 1 KiB blocks; median of $RUNS runs."
[[ -n $HAVE_E2CP ]] || echo "note: e2cp (Debian package e2tools) is not installed; that peer is left out."
printf '%-8s %10s %12s %14s\n' tool "time ms" "x dd floor" "xtput / tool"
for tool in "${tools[@]}"; do
    t=${TIME[$tool]}
    printf '%-8s %10s %12s %14s\n' "$tool" "$(ms "$t")" "$(ratio "$t" "${TIME[dd]}")" "$(ratio "${TIME[xtput]}" "$t")"
done
