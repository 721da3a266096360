#!/usr/bin/env bash
# Directories with a hash index: xtcat finds names through the index as
# debugfs finds them, and xtput and xtrm keep the index valid while they add
# and remove names (full leaves split into new blocks). e2fsck -fn checks
# every index after each step; where loop mounts work, the kernel finds
# every name afterwards and then writes to the directory itself.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

PART_START=63
OFFSET=$((PART_START * 512))
KIB=65536

run() { xt XTLS_HD0="$DISK" "$@"; }
dbg() { debugfs -R "$1" "$PART" 2>/dev/null; }
root_count() { dbg "htree_dump /big" | awk -F': *' '/^Number of entries \(count\)/ { print $2; exit }'; }
names_in_big() { dbg "ls -p /big" | awk -F/ 'NF > 5 && $2 != 0 && $6 != "." && $6 != ".." { print $6 }' | sort; }

section "a 3,000-entry directory indexed by e2fsck"
make_volume "$E2E_TMP/v.img" $KIB "-b 4096 -N 8192 -O dir_index,filetype"
{
    echo "mkdir big"
    echo "cd big"
    for i in $(seq 1 3000); do echo "write /dev/null entry-$i-$(printf '%0*d' $((i % 23)) 0)"; done
} >"$E2E_TMP/fill.cmd"
debugfs -w -f "$E2E_TMP/fill.cmd" "$E2E_TMP/v.img" >/dev/null 2>&1 || fatal "debugfs could not fill the directory"
e2fsck -fyD "$E2E_TMP/v.img" >/dev/null 2>&1
[[ $? -le 1 ]] || fatal "e2fsck -D could not index the directory"
DISK=$E2E_TMP/disk.img
"$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 255 --sectors 63 --primary "83:auto:${KIB}K" --fill "1:$E2E_TMP/v.img" \
    >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
rm -f "$E2E_TMP/v.img"
PART=$(in_disk "$DISK" $PART_START)
assert_eq "indexed" "0x1000" "$(dbg "stat /big" | grep -o 'Flags: *0x[0-9a-f]*' | awk '{ print $2 }')"
before=$(root_count)
names_in_big >"$E2E_TMP/expected"

echo "one small file" >"$E2E_TMP/small"
lookups_ok=0
for name in "entry-1-0" "entry-1500-$(printf '%0*d' $((1500 % 23)) 0)" "entry-2999-$(printf '%0*d' $((2999 % 23)) 0)"; do
    run xtcat "/big/$name"
    [[ $XT_STATUS == 0 ]] && lookups_ok=$((lookups_ok + 1))
done
assert_eq "xtcat finds names through the index" 3 "$lookups_ok"
run xtcat /big/entry-3001-
assert_status "a missing name is not found" 255

section "xtput adds 400 names: leaves split"
failed=0
for i in $(seq 1 400); do
    name="added-by-xtput-$i-$(printf '%0*d' $((i % 31)) 7)"
    run xtput -q "$E2E_TMP/small" "/big/$name"
    if [[ $XT_STATUS == 0 ]]; then echo "$name" >>"$E2E_TMP/expected"; else failed=$((failed + 1)); fi
done
assert_eq "every xtput succeeded" 0 "$failed"
e2fsck_clean "e2fsck after the inserts" "$PART"
after=$(root_count)
assert_true "leaves were split ($before -> $after index entries)" test "$after" -gt "$before"
assert_eq "the index flag is kept" "0x1000" "$(dbg "stat /big" | grep -o 'Flags: *0x[0-9a-f]*' | awk '{ print $2 }')"
sort -o "$E2E_TMP/expected" "$E2E_TMP/expected"
assert_eq "debugfs lists every name" "$(cat "$E2E_TMP/expected")" "$(names_in_big)"
found=0
for i in 1 77 250 400; do
    run xtcat "/big/added-by-xtput-$i-$(printf '%0*d' $((i % 31)) 7)"
    [[ $XT_STATUS == 0 ]] && cmp -s "$XT_OUT" "$E2E_TMP/small" && found=$((found + 1))
done
assert_eq "new names are found through the index" 4 "$found"

section "xtrm removes 300 names"
failed=0
for i in $(seq 1 10 3000) $(seq 2 4 400); do
    if ((i <= 400)) && ((i % 4 == 2)); then
        name="added-by-xtput-$i-$(printf '%0*d' $((i % 31)) 7)"
    else
        name="entry-$i-$(printf '%0*d' $((i % 23)) 0)"
    fi
    run xtrm -q "/big/$name"
    if [[ $XT_STATUS == 0 ]]; then grep -vxF "$name" "$E2E_TMP/expected" >"$E2E_TMP/.e" && mv "$E2E_TMP/.e" "$E2E_TMP/expected"; else failed=$((failed + 1)); fi
done
assert_eq "every xtrm succeeded" 0 "$failed"
e2fsck_clean "e2fsck after the removals" "$PART"
assert_eq "debugfs lists the names left" "$(cat "$E2E_TMP/expected")" "$(names_in_big)"

section "the kernel finds every name, then writes itself"
if can_loop_mount && mkdir -p "$E2E_TMP/mnt" &&
    timeout 30 mount -t ext2 -o "loop,offset=$OFFSET,ro" "$DISK" "$E2E_TMP/mnt" >/dev/null 2>&1; then
    E2E_MOUNTS+=("$E2E_TMP/mnt")
    missing=0
    while read -r name; do [[ -e $E2E_TMP/mnt/big/$name ]] || missing=$((missing + 1)); done <"$E2E_TMP/expected"
    assert_eq "no name is missing for the kernel" 0 "$missing"
    loop_umount "$E2E_TMP/mnt"
    timeout 30 mount -t ext2 -o "loop,offset=$OFFSET,rw" "$DISK" "$E2E_TMP/mnt" || fatal "rw mount failed"
    E2E_MOUNTS+=("$E2E_TMP/mnt")
    for i in $(seq 1 300); do echo "k$i" >"$E2E_TMP/mnt/big/made-by-linux-$i"; done
    rm -f "$E2E_TMP/mnt/big/entry-5-"*
    loop_umount "$E2E_TMP/mnt"
    e2fsck_clean "e2fsck after the kernel's writes" "$PART"
    run xtcat /big/made-by-linux-123
    assert_run "xtcat finds a name the kernel added" 0 "k123
"
else
    skip "the kernel's view of the directory (no loop mount here)"
fi

finish
