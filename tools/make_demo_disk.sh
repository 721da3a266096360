#!/usr/bin/env bash
# Makes the demo hard disk: a PC partition table written by our mkdisk, with
#   1  Linux ext2, bootable: the files of tools/demo-tree
#   2  extended partition, holding
#   5  FAT16 (type only; its sectors stay empty)
#   6  Linux ext2: the files of tools/demo-tree/docs
#   7  Linux swap (type only)
# on 64 cylinders of 16 heads and 63 sectors (31.5 MiB, sparse).
#
#   tools/make_demo_disk.sh OUT.img    writes the disk (mkdisk is taken from
#                                      $MKDISK, else from OUT's directory)
#   tools/make_demo_disk.sh --layout   prints the layout, one partition a line:
#                                      "disk CYLINDERS HEADS SECTORS", then
#                                      "NUMBER TYPE START SECTORS BOOT(0/1)"
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin"

CYLINDERS=64
HEADS=16
SECTORS=63
CYL=$((HEADS * SECTORS))
# Each partition fills whole cylinders less the first track, which holds the
# table that describes it (the master table for partition 1).
PART=$((16 * CYL - SECTORS))
#      number type start              sectors boot
LAYOUT=("1 83 $SECTORS $PART 1"
    "5 4 $((16 * CYL + SECTORS)) $PART 0"
    "6 83 $((32 * CYL + SECTORS)) $PART 0"
    "7 82 $((48 * CYL + SECTORS)) $PART 0")

if [[ ${1:-} == --layout ]]; then
    echo "disk $CYLINDERS $HEADS $SECTORS"
    printf '%s\n' "${LAYOUT[@]}"
    exit 0
fi
if [[ $# -ne 1 || $1 == -* ]]; then
    echo "usage: $0 OUT.img | --layout" >&2
    exit 2
fi

out=$1
mkdisk=${MKDISK:-$(dirname "$out")/mkdisk}
[[ -x $mkdisk ]] || { echo "make_demo_disk: no mkdisk at $mkdisk (set MKDISK)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the tree with fixed times and permissions (a checkout's follow
# the umask), so that every demo disk lists alike.
cp -a "$root/tools/demo-tree" "$work/tree"
find "$work/tree" -type d -exec chmod 755 {} +
find "$work/tree" -type f -perm -u+x -exec chmod 755 {} +
find "$work/tree" -type f ! -perm -u+x -exec chmod 644 {} +
find "$work/tree" -exec touch -h -d '2024-05-01 12:00:00 UTC' {} +
export E2FSPROGS_FAKE_TIME=1714564800

kib=$((PART / 2))
for v in main:tree docs:tree/docs; do
    name=${v%%:*}
    truncate -s "${kib}K" "$work/$name.img"
    mke2fs -q -F -t ext2 -r 0 -b 1024 -O none -E root_owner=0:0 -d "$work/${v#*:}" "$work/$name.img"
    # The listing shows the inode change time and the owner, which mke2fs
    # copies from the tree as it is on this machine: fix them too.
    (cd "$work/${v#*:}" && find . -mindepth 1 | sed 's|^\.||') | while read -r f; do
        printf 'set_inode_field %s %s\n' "$f" "ctime 20240501120000" "$f" "uid 0" "$f" "gid 0"
    done >"$work/$name.cmd"
    debugfs -w -f "$work/$name.cmd" "$work/$name.img" >/dev/null 2>&1
done

"$mkdisk" "$out" --heads "$HEADS" --sectors "$SECTORS" --cylinders "$CYLINDERS" \
    --primary "83:$SECTORS:$PART:boot" \
    --extended "$((16 * CYL)):rest" \
    --logical "4:$PART" --logical "83:$PART" --logical "82:rest" \
    --fill "1:$work/main.img" --fill "6:$work/docs.img"
