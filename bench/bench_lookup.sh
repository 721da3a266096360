#!/usr/bin/env bash
# Looking up one name in a big directory: xtcat of one file in a
# 100,000-entry directory indexed by Linux against the same in a
# 1,000-entry one (the index keeps the cost flat), and against debugfs cat
# (which reads directories linearly); xtcat of the last name of a
# 100,000-entry directory without an index against debugfs cat.
#
#   bench/bench_lookup.sh          builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...     uses the xtls in DIR instead
#   RUNS=N                         timed runs per case (default 15; median shown)
#
# The directories are made by the kernel through a loop mount (root needed;
# debugfs would take many minutes to fill them). Not part of the test suite.
# The last line holds the ratios: big_over_small (goal below 1.5),
# indexed_over_debugfs and linear_over_debugfs (goal below 1).
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-15}
if [[ -z ${XTLS_BIN_DIR:-} ]]; then
    XTLS_BIN_DIR=$SOURCE_DIR/build-bench
    cmake -S "$SOURCE_DIR" -B "$XTLS_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
    ninja -C "$XTLS_BIN_DIR" -j2 xtls mkdisk >/dev/null
fi
XTCAT=$XTLS_BIN_DIR/xtcat
MKDISK=$XTLS_BIN_DIR/mkdisk
[[ -x $XTCAT && -x $MKDISK ]] || { echo "no xtcat or mkdisk in $XTLS_BIN_DIR" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "needs root for the loop mount that fills the directories" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/xtls-bench-lookup.XXXXXX")
trap 'umount "$WORK/mnt" 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir "$WORK/mnt"

# make_volume NAME MKE2FS_OPTIONS DIR:ENTRIES...: a 4 KiB-block volume whose
# directories the kernel fills with empty files f000000..., and a hard disk
# holding it at sector 63 for xtcat.
make_volume() {
    local name=$1 options=$2 spec dir count
    shift 2
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F -t ext2 -b 4096 -N 220000 $options "$WORK/$name.vol" 512M >/dev/null
    mount -o loop "$WORK/$name.vol" "$WORK/mnt"
    for spec in "$@"; do
        dir=${spec%%:*} count=${spec#*:}
        mkdir "$WORK/mnt/$dir"
        (cd "$WORK/mnt/$dir" && seq -f 'f%06g' 0 $((count - 1)) | xargs touch)
        echo "the file looked up" >"$WORK/mnt/$dir/target"
    done
    umount "$WORK/mnt"
    "$MKDISK" "$WORK/$name.disk" --heads 255 --sectors 63 --primary "83:auto:524288K" \
        --fill "1:$WORK/$name.vol" >/dev/null
}
make_volume indexed "-O dir_index" big:100000 small:1000
make_volume linear "-O ^dir_index" flat:100000
# The last name of the unindexed directory, in stored order.
LAST=$(debugfs -R "ls /flat" "$WORK/linear.vol" 2>/dev/null | tr -s ' ' '\n' | grep -v '^(' | grep . | tail -n 1)

quiet() { "$@" >/dev/null 2>&1; }
# median_ms COMMAND...: the median wall time of RUNS runs, in milliseconds
# (timed to the microsecond).
median_ms() {
    local i times=()
    quiet "$@" || { echo "failed: $*" >&2; exit 1; }  # warms the cache
    for ((i = 0; i < RUNS; i++)); do times+=("$(time_us quiet "$@")"); done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1000 }'
}
xtcat_on() { XTLS_HD0="$WORK/$1.disk" "$XTCAT" "$2"; }

big=$(median_ms xtcat_on indexed /big/target)
small=$(median_ms xtcat_on indexed /small/target)
dbg_big=$(median_ms debugfs -R "cat /big/target" "$WORK/indexed.vol")
flat=$(median_ms xtcat_on linear "/flat/$LAST")
dbg_flat=$(median_ms debugfs -R "cat /flat/$LAST" "$WORK/linear.vol")

echo "Median wall time of $RUNS runs, warm cache, milliseconds."
printf '%-52s %8s\n' "xtcat, 100,000-entry indexed directory" "$big"
printf '%-52s %8s\n' "xtcat, 1,000-entry indexed directory" "$small"
printf '%-52s %8s\n' "debugfs cat, 100,000-entry indexed directory" "$dbg_big"
printf '%-52s %8s\n' "xtcat, last name of a 100,000-entry plain directory" "$flat"
printf '%-52s %8s\n' "debugfs cat, the same" "$dbg_flat"
echo "big_over_small=$(ratio "$big" "$small") indexed_over_debugfs=$(ratio "$big" "$dbg_big") linear_over_debugfs=$(ratio "$flat" "$dbg_flat")"
