#!/usr/bin/env bash
# Copying a 30 MiB file out of an ext2 volume: xtcat against debugfs "dump"
# and e2cp (e2tools) on the same 1 KiB-block and 4 KiB-block volumes, side by
# side, with `dd bs=1M` copying the same bytes between plain files as the
# floor; then the peak memory of each for a 10 MiB and a 30 MiB file.
#
#   bench/bench_read.sh            builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...     uses the xtls in DIR instead
#   RUNS=N                         timed runs per tool (default 7; median shown)
#
# Not part of the test suite. Times are wall-clock with a warm page cache.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-7}
if [[ -z ${XTLS_BIN_DIR:-} ]]; then
    XTLS_BIN_DIR=$SOURCE_DIR/build-bench
    cmake -S "$SOURCE_DIR" -B "$XTLS_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
    ninja -C "$XTLS_BIN_DIR" -j2 xtls mkdisk >/dev/null
fi
XTCAT=$XTLS_BIN_DIR/xtcat
MKDISK=$XTLS_BIN_DIR/mkdisk
[[ -x $XTCAT && -x $MKDISK ]] || { echo "no xtcat or mkdisk in $XTLS_BIN_DIR" >&2; exit 1; }
for tool in mke2fs debugfs dd; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
HAVE_E2CP=yes
command -v e2cp >/dev/null || HAVE_E2CP=
HAVE_TIME=yes
[[ -x /usr/bin/time ]] || HAVE_TIME=

WORK=$(mktemp -d "${TMPDIR:-/tmp}/xtls-bench-read.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
OUT=$WORK/out

head -c $((30 * 1048576)) /dev/urandom >"$WORK/f30"
head -c $((10 * 1048576)) /dev/urandom >"$WORK/f10"

# make_images KIND MKE2FS_OPTIONS: a volume (for the peers) and a hard disk
# holding the same volume in its first partition at sector 63 (for xtcat).
make_images() {
    local kind=$1 options=$2
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F -t ext2 $options "$WORK/$kind.vol" 48M >/dev/null
    debugfs -w -f <(printf 'write %s f30\nwrite %s f10\n' "$WORK/f30" "$WORK/f10") \
        "$WORK/$kind.vol" >/dev/null 2>&1
    "$MKDISK" "$WORK/$kind.disk" --heads 16 --sectors 63 --primary "83:auto:49152K" \
        --fill "1:$WORK/$kind.vol" >/dev/null
}

# The commands compared; each writes the file NAME of image KIND to $OUT.
# WRAP (a command prefix, empty for the timings) measures the tool itself.
WRAP=()
run_tool() {
    local tool=$1 kind=$2 name=$3
    case $tool in
        xtcat) "${WRAP[@]}" env XTLS_HD0="$WORK/$kind.disk" "$XTCAT" -q "/$name" "$OUT" >/dev/null ;;
        debugfs) "${WRAP[@]}" debugfs -R "dump /$name $OUT" "$WORK/$kind.vol" >/dev/null 2>&1 ;;
        e2cp) "${WRAP[@]}" e2cp "$WORK/$kind.vol:/$name" "$OUT" ;;
        dd) "${WRAP[@]}" dd if="$WORK/$name" of="$OUT" bs=1M status=none ;;
    esac
}

now_us() { local t=${EPOCHREALTIME/./}; echo "$((10#$t))"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

tools=(xtcat debugfs)
[[ -n $HAVE_E2CP ]] && tools+=(e2cp)
tools+=(dd)

bench_kind() {
    local kind=$1 tool i t0 t1
    declare -gA TIME
    # Every tool must produce the same bytes; one untimed run also warms the cache.
    for tool in "${tools[@]}"; do
        rm -f "$OUT"
        run_tool "$tool" "$kind" f30
        cmp -s "$OUT" "$WORK/f30" || { echo "$tool on $kind: wrong contents" >&2; exit 1; }
    done
    for tool in "${tools[@]}"; do : >"$WORK/times.$tool"; done
    for ((i = 0; i < RUNS; i++)); do  # round robin, so that drift hits all alike
        for tool in "${tools[@]}"; do
            rm -f "$OUT"
            t0=$(now_us)
            run_tool "$tool" "$kind" f30
            t1=$(now_us)
            echo $((t1 - t0)) >>"$WORK/times.$tool"
        done
    done
    for tool in "${tools[@]}"; do TIME[$kind.$tool]=$(median <"$WORK/times.$tool"); done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }

kinds=("1k:-r 0 -b 1024 -O none" "4k:-b 4096 -O none")
echo "Copying a 30 MiB file out; median of $RUNS runs, warm cache."
[[ -n $HAVE_E2CP ]] || echo "note: e2cp (Debian package e2tools) is not installed; that peer is left out."
for entry in "${kinds[@]}"; do
    kind=${entry%%:*}
    make_images "$kind" "${entry#*:}"
    bench_kind "$kind"
    echo
    echo "== $kind blocks (mke2fs ${entry#*:})"
    printf '%-8s %10s %12s %14s\n' tool "time ms" "x dd floor" "xtcat / tool"
    for tool in "${tools[@]}"; do
        t=${TIME[$kind.$tool]}
        vs_xtcat=$(ratio "${TIME[$kind.xtcat]}" "$t")
        printf '%-8s %10s %12s %14s\n' "$tool" "$(ms "$t")" "$(ratio "$t" "${TIME[$kind.dd]}")" "$vs_xtcat"
    done
done

echo
if [[ -z $HAVE_TIME ]]; then
    echo "note: /usr/bin/time is not installed; peak memory is not measured."
    exit 0
fi
echo "== peak memory (maximum resident set, KiB), 1k blocks"
printf '%-8s %10s %10s\n' tool "10 MiB" "30 MiB"
for tool in "${tools[@]}"; do
    row=()
    for name in f10 f30; do
        rm -f "$OUT"
        WRAP=(/usr/bin/time -v -o "$WORK/rusage")
        run_tool "$tool" 1k "$name"
        WRAP=()
        row+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/rusage")")
    done
    printf '%-8s %10s %10s\n' "$tool" "${row[0]}" "${row[1]}"
done
