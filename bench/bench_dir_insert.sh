#!/usr/bin/env bash
# Directories: one xtput into a 200,000-entry indexed directory against one
# into a 1,000-entry one (the index keeps an insert's cost flat; splits and
# new levels come with the inserts that need them).
#
#   bench/bench_dir_insert.sh            builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...     uses the xtls in DIR instead
#   RUNS=N                         timed runs per case (default 15; median shown)
#
# The directories are made by the kernel through a loop mount (root needed).
# Not part of the test suite. The last line holds the ratio
# insert_big_over_small (goal below 1.5).
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-15}
if [[ -z ${XTLS_BIN_DIR:-} ]]; then
    XTLS_BIN_DIR=$SOURCE_DIR/build-bench
    cmake -S "$SOURCE_DIR" -B "$XTLS_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
    ninja -C "$XTLS_BIN_DIR" -j2 xtls >/dev/null
fi
XTPUT=$XTLS_BIN_DIR/xtput
[[ -x $XTPUT ]] || { echo "no xtput in $XTLS_BIN_DIR" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "needs root for the loop mount that fills the directories" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/xtls-bench-dirs.XXXXXX")
trap 'umount "$WORK/mnt" 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir "$WORK/mnt"

# A 4 KiB-block volume whose directories big and small the kernel fills
# with empty files.
mke2fs -q -F -t ext2 -b 4096 -N 220000 -O dir_index "$WORK/v.img" 512M >/dev/null
mount -o loop "$WORK/v.img" "$WORK/mnt"
mkdir "$WORK/mnt/big" "$WORK/mnt/small"
(cd "$WORK/mnt/big" && seq -f 'f%06g' 0 199999 | xargs touch)
(cd "$WORK/mnt/small" && seq -f 'f%06g' 0 999 | xargs touch)
umount "$WORK/mnt"
: >"$WORK/empty"

put_into() { XTLS_HD0="$WORK/v.img" "$XTPUT" -q "$WORK/empty" "$1" >/dev/null 2>&1; }
# median_ms DIR: the median wall time of RUNS xtputs of a new name each.
median_ms() {
    local i times=()
    put_into "/$1/warm" || { echo "failed: xtput into /$1" >&2; exit 1; }
    for ((i = 0; i < RUNS; i++)); do times+=("$(time_us put_into "/$1/new_$i")"); done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1000 }'
}
big=$(median_ms big)
small=$(median_ms small)
e2fsck -fn "$WORK/v.img" >/dev/null 2>&1 || echo "e2fsck -fn finds faults after the inserts" >&2

echo "Median wall time of $RUNS runs, warm cache, milliseconds."
printf '%-52s %8s\n' "xtput, 200,000-entry indexed directory" "$big"
printf '%-52s %8s\n' "xtput, 1,000-entry indexed directory" "$small"
echo "insert_big_over_small=$(ratio "$big" "$small")"
