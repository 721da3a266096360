#!/usr/bin/env bash
# Deleting a 30 MiB file: xtrm against debugfs -w -R "rm" and e2rm (e2tools),
# each on a fresh copy of the same hard-disk image, each flushing the image
# to stable storage before it ends. Prints the median of RUNS runs per tool
# and its ratio to xtrm.
#
#   bench/bench_delete.sh [BIN_DIR]     (BIN_DIR holds xtls, xtrm and mkdisk;
#                                        default $XTLS_BIN_DIR or ./build)
# Environment: RUNS (default 5), FILE_MIB (default 30).
set -euo pipefail

BIN_DIR=${1:-${XTLS_BIN_DIR:-build}}
RUNS=${RUNS:-5}
FILE_MIB=${FILE_MIB:-30}
VOLUME_KIB=$(((FILE_MIB + 10) * 1024))
export PATH="$PATH:/usr/sbin:/sbin"

for tool in "$BIN_DIR/xtrm" "$BIN_DIR/mkdisk"; do
    [[ -x $tool ]] || { echo "no $tool (build first)" >&2; exit 1; }
done
for tool in mke2fs debugfs e2rm; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-delete.XXXXXX")
trap 'rm -rf "$work"' EXIT
offset=$((63 * 512))  # the partition starts on the second track

# The image every run starts from: a revision-0 volume with 1 KiB blocks
# holding the file, inside a hard disk with one Linux partition.
head -c $((FILE_MIB * 1024 * 1024)) /dev/urandom >"$work/data"
truncate -s "${VOLUME_KIB}K" "$work/volume.img"
mke2fs -q -F -t ext2 -r 0 -b 1024 -O none "$work/volume.img"
debugfs -w -R "write $work/data big" "$work/volume.img" >/dev/null 2>&1
"$BIN_DIR/mkdisk" "$work/master.img" --heads 16 --sectors 63 \
    --primary "83:auto:${VOLUME_KIB}K" --fill "1:$work/volume.img" >/dev/null
rm -f "$work/data" "$work/volume.img"

now_ns() { date +%s%N; }

# time_tool NAME COMMAND...: RUNS runs, each on a fresh copy at $work/disk.img
# (the copy is made and synced outside the timing). Prints the median in ms
# and checks the volume after the last run.
time_tool() {
    local name=$1 times=() k start end
    shift
    for ((k = 0; k < RUNS; ++k)); do
        cp "$work/master.img" "$work/disk.img"
        sync "$work/disk.img"
        start=$(now_ns)
        "$@" >/dev/null 2>&1 || { echo "$name failed" >&2; exit 1; }
        end=$(now_ns)
        times+=($(((end - start) / 1000)))
    done
    if debugfs -R "stat /big" "$work/disk.img?offset=$offset" 2>&1 | grep -qv 'File not found\|^debugfs'; then
        echo "$name did not delete the file" >&2
        exit 1
    fi
    e2fsck -fn "$work/disk.img?offset=$offset" >/dev/null 2>&1 || echo "warning: e2fsck found faults after $name" >&2
    printf '%s\n' "${times[@]}" | sort -n | awk -v n="$RUNS" 'NR == int((n + 1) / 2) { print $1 }'
}

xtrm_us=$(time_tool xtrm env XTLS_HD0="$work/disk.img" "$BIN_DIR/xtrm" -q /big)
debugfs_us=$(time_tool debugfs debugfs -w -R "rm /big" "$work/disk.img?offset=$offset")
e2rm_us=$(time_tool e2rm e2rm "$work/disk.img?offset=$offset:/big")

echo "deleting a $FILE_MIB MiB file, median of $RUNS runs"
printf '%-10s %10s %10s\n' tool ms "vs xtrm"
for row in "xtrm $xtrm_us" "debugfs $debugfs_us" "e2rm $e2rm_us"; do
    read -r name us <<<"$row"
    awk -v n="$name" -v us="$us" -v base="$xtrm_us" \
        'BEGIN { printf "%-10s %10.1f %9.2fx\n", n, us / 1000, us / base }'
done
