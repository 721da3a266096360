#!/usr/bin/env bash
# xtput, xtmod and xtrm on the ext4 volumes today's mke2fs makes (1 and 4
# KiB blocks, the older layout with crc16 descriptors and uninitialised
# groups, without flex_bg, with inline data): contents and stat as debugfs
# reads them, e2fsck -fn clean after every writing command, free counts
# back where they were after a delete; extent trees of depth 2, unwritten
# extents, shared extended-attribute blocks; a file written across groups
# whose bitmaps were never initialised; the kernel reading and writing
# afterwards (where loop mounts work); and the refusals that leave the
# image as it was.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"

unset MKE2FS_CONFIG
command -v dumpe2fs >/dev/null || skip_all "dumpe2fs (e2fsprogs) is not installed"

# Free blocks and inodes of the superblock, then each group's pair.
counts() {
    dumpe2fs "$PART" 2>/dev/null | awk '
        /^Free blocks:/ { b = $3 } /^Free inodes:/ { i = $3 }
        / free blocks, .* free inodes/ { g = g " " $1 "/" $4 }
        END { print b, i g }'
}
block_size() { dumpe2fs -h "$PART" 2>/dev/null | awk '/^Block size:/ { print $3 }'; }
# stat_of PATH FIELD: a number of debugfs stat (Mode in octal).
stat_of() { dbg "stat $1" | grep -o "$2: *[0-9a-fx]*" | head -n 1 | grep -o '[0-9a-fx]*$'; }
# Blocks a file owns: data, tree and extended-attribute blocks.
owned_blocks() { echo $(($(stat_of "$1" Blockcount) * 512 / $(block_size))); }
host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }

# xtrm_frees DESC PATH [SHARED]: xtrm of PATH frees exactly the blocks it
# owned but SHARED (default 0) it shares with other files, and one inode;
# leaves the volume clean and the name gone.
xtrm_frees() {
    local blocks before_b before_i
    blocks=$(($(owned_blocks "$2") - ${3:-0}))
    read -r before_b before_i _ <<<"$(counts)"
    run xtrm -q "$2"
    assert_run "$1: xtrm" 0 ""
    e2fsck_clean "$1: e2fsck -fn after xtrm" "$PART"
    assert_true "$1: the name is gone" bash -c "! debugfs -R 'stat $2' '$PART' 2>/dev/null | grep -q Inode:"
    local after_b after_i
    read -r after_b after_i _ <<<"$(counts)"
    assert_eq "$1: free blocks up by the $blocks it owned" "$((before_b + blocks))" "$after_b"
    assert_eq "$1: free inodes up by one" "$((before_i + 1))" "$after_i"
}

# share_ea VOL A B: B takes A's extended-attribute block, which then counts
# two references (e2fsck -fy raises the count and B's i_blocks).
share_ea() {
    local block
    block=$(debugfs -R "stat $2" "$1" 2>/dev/null | grep -o 'File ACL: [0-9]*' | grep -o '[0-9]*$')
    [[ $block -gt 0 ]] || fatal "$2 has no extended-attribute block"
    debugfs_do "$1" "sif $3 file_acl $block"
    e2fsck -fy "$1" >/dev/null 2>&1
    e2fsck -fn "$1" >/dev/null 2>&1 || fatal "the shared extended-attribute block is not clean"
    EA_BLOCK=$block
}
ea_refcount() { dbg "bd -x $1" | grep -o 'refcount = [0-9]*' | grep -o '[0-9]*$'; }

# ------------------------------------------------------------ the tree

TREE=$E2E_TMP/tree
mkdir -p "$TREE"
for n in 40 3000 300000; do head -c $n /dev/urandom >"$TREE/s$n"; done
head -c 2000 /dev/urandom >"$TREE/own_ea"
head -c 2000 /dev/urandom >"$TREE/shared_ea"
cp "$TREE/s3000" "$TREE/linked"
ln -s s40 "$TREE/fast_link"
ln -s "/$(printf 'x%.0s' $(seq 1 70))/s40" "$TREE/slow_link"
NEW=$(host_file new 200000)
BIG_VALUE=$(printf 'v%.0s' $(seq 1 400))  # too big for the inode: it takes a block

# ------------------------------------------------- each ext4 of today

while IFS='|' read -r desc args; do
    [[ -n $desc ]] || continue
    section "$desc"
    vol=$E2E_TMP/v.img
    # shellcheck disable=SC2086 # the arguments are words on purpose
    new_ext4 "$vol" 16384 $args -d "$TREE"
    debugfs_do "$vol" "ea_set /own_ea user.big $BIG_VALUE
ea_set /shared_ea user.big $BIG_VALUE
ln /linked /second_name
sif /linked links_count 2
fallocate /s3000 10 40"
    share_ea "$vol" /shared_ea /s300000
    e2fsck -fn "$vol" >/dev/null 2>&1 || fatal "$desc: the fixture is not clean"
    to_disk "$vol" 16384
    before=$(counts)

    run xtput -q "$NEW" /new
    assert_run "$desc: xtput" 0 ""
    e2fsck_clean "$desc: e2fsck -fn after xtput" "$PART"
    content_matches "$desc: /new reads back" /new "$NEW"
    assert_eq "$desc: /new is extent-mapped" "0x80000" "$(stat_of /new Flags)"
    xtrm_frees "$desc: the new file" /new
    assert_eq "$desc: free counts as before the xtput" "$before" "$(counts)"

    run xtmod -f640 -u7 -g8 /s40
    assert_run "$desc: xtmod" 0 ""
    e2fsck_clean "$desc: e2fsck -fn after xtmod" "$PART"
    assert_eq "$desc: xtmod: mode" "0640" "$(stat_of /s40 Mode)"
    assert_eq "$desc: xtmod: owner" "7" "$(stat_of /s40 User)"
    assert_eq "$desc: xtmod: group" "8" "$(stat_of /s40 Group)"
    CAT_PEER=no content_matches "$desc: xtmod keeps the contents" /s40 "$TREE/s40"

    [[ $args == *inline_data* ]] &&
        assert_true "$desc: /s40 is inline" bash -c "debugfs -R 'stat /s40' '$PART' 2>/dev/null | grep -q 'Size of inline data'"
    xtrm_frees "$desc: a file of 40 bytes" /s40
    xtrm_frees "$desc: a file with an unwritten extent past its end" /s3000
    xtrm_frees "$desc: a file with its own attribute block" /own_ea
    xtrm_frees "$desc: a fast link" /fast_link
    xtrm_frees "$desc: a slow link" /slow_link

    # One of two names: the file and the shared block stay.
    run xtrm -q /linked
    assert_run "$desc: xtrm of one of two names" 0 ""
    e2fsck_clean "$desc: e2fsck -fn after xtrm of one name" "$PART"
    assert_eq "$desc: one name left" "1" "$(stat_of /second_name Links)"
    dbg "cat /second_name" >"$E2E_TMP/.cat"
    assert_file_eq "$desc: the other name reads the file" "$TREE/linked" "$E2E_TMP/.cat"

    # A shared attribute block loses one reference, then is freed.
    xtrm_frees "$desc: a file sharing its attribute block" /s300000 1
    assert_eq "$desc: the shared block keeps one reference" "1" "$(ea_refcount "$EA_BLOCK")"
    assert_true "$desc: the shared block stays in use" bash -c "debugfs -R 'testb $EA_BLOCK' '$PART' 2>&1 | grep -q 'marked in use'"
    xtrm_frees "$desc: the last sharer" /shared_ea
    assert_true "$desc: the shared block is free" bash -c "debugfs -R 'testb $EA_BLOCK' '$PART' 2>&1 | grep -q 'not in use'"
done <<EOT
$EXT4_VARIANTS
EOT

# ------------------------------------------------ trees of depth 2

# A 1 MiB file with every other block punched out: 512 extents, more than
# the 4 x 84 that one level of leaves holds on 1 KiB blocks.
section "an extent tree of depth 2"
MIB=$(host_file mib 1048576)
punch_odd() { local i; for i in $(seq 1 2 1023); do echo "punch $1 $i $i"; done; }
new_ext4 "$E2E_TMP/d.img" 8192 -b 1024
debugfs_do "$E2E_TMP/d.img" "write $MIB frag
$(punch_odd frag)"
to_disk "$E2E_TMP/d.img" 8192
assert_true "the fixture's tree has depth 2" bash -c "debugfs -R 'ex /frag' '$PART' 2>/dev/null | grep -q '^ *0/ *2'"
xtrm_frees "a file of depth 2" /frag

# Free space only in single blocks: whatever xtput writes needs hundreds
# of extents.
section "xtput into free space of single blocks"
new_ext4 "$E2E_TMP/f.img" 8192 -b 1024
debugfs_do "$E2E_TMP/f.img" "write $MIB frag"
free=$(dumpe2fs -h "$E2E_TMP/f.img" 2>/dev/null | awk '/^Free blocks:/ { print $3 }')
filler=$(host_file filler $(((free - 16) * 1024)))
debugfs_do "$E2E_TMP/f.img" "write $filler filler
$(punch_odd frag)"
to_disk "$E2E_TMP/f.img" 8192
before=$(counts)
put=$(host_file put 409600)
run xtput -q "$put" /new
assert_run "fragmented: xtput of 400 KiB" 0 ""
e2fsck_clean "fragmented: e2fsck -fn after xtput" "$PART"
assert_true "fragmented: the new tree has depth 2" bash -c "debugfs -R 'ex /new' '$PART' 2>/dev/null | grep -q '^ *0/ *2'"
content_matches "fragmented: /new reads back" /new "$put"
run xtrm -q /new
assert_run "fragmented: xtrm" 0 ""
e2fsck_clean "fragmented: e2fsck -fn after xtrm" "$PART"
assert_eq "fragmented: free counts as before the xtput" "$before" "$(counts)"

# ------------------------------------- groups never initialised

section "xtput across uninitialised groups"
new_ext4 "$E2E_TMP/u.img" 65536 -b 1024 -O ^metadata_csum,^64bit,uninit_bg
to_disk "$E2E_TMP/u.img" 65536
uninit() { dumpe2fs "$PART" 2>/dev/null | grep -c 'BLOCK_UNINIT'; }
before=$(counts)
uninit_before=$(uninit)
across=$(host_file across $((20 * 1024 * 1024)))
run xtput -q "$across" /across
assert_run "uninit: xtput of 20 MiB" 0 ""
e2fsck_clean "uninit: e2fsck -fn after xtput" "$PART"
assert_true "uninit: groups it reached are initialised ($uninit_before before)" test "$(uninit)" -lt "$uninit_before"
content_matches "uninit: /across reads back" /across "$across"
run xtrm -q /across
assert_run "uninit: xtrm" 0 ""
e2fsck_clean "uninit: e2fsck -fn after xtrm" "$PART"
assert_eq "uninit: free counts as before" "$before" "$(counts)"

# ----------------------------------------- a volume the kernel filled

# What the kernel writes itself: a file of one extent per block (a tree
# with a leaf), blocks kept past a file's end (fallocate -n: unwritten),
# two files whose equal attributes share one block, links fast and slow.
section "a volume the kernel filled"
if ! can_loop_mount; then
    skip "a volume the kernel filled: loop mounts are refused here"
else
    new_ext4 "$E2E_TMP/kf.img" 32768 -b 4096
    to_disk "$E2E_TMP/kf.img" 32768
    mnt=$E2E_TMP/kfmnt
    if ! mount_part "$mnt"; then
        skip "a volume the kernel filled: the kernel does not mount ext4 here"
    else
        mkdir "$mnt/dir"
        for i in $(seq 0 2 800); do
            dd if=/dev/urandom of="$mnt/sparse" bs=4096 seek="$i" count=1 conv=notrunc status=none
        done
        cp "$TREE/s3000" "$mnt/prealloc"
        fallocate -n -o 0 -l 1M "$mnt/prealloc"
        cp "$TREE/s3000" "$mnt/dir/shared1"
        cp "$TREE/s40" "$mnt/dir/shared2"
        python3 -c "import os, sys
for f in sys.argv[1:]: os.setxattr(f, 'user.big', b'v' * 400)" "$mnt/dir/shared1" "$mnt/dir/shared2"
        ln -s s40 "$mnt/fast"
        ln -s "/$(printf 'x%.0s' $(seq 1 70))/s40" "$mnt/slow"
        cp "$TREE/s300000" "$mnt/keep"
        loop_umount "$mnt"
        e2fsck -fn "$PART" >/dev/null 2>&1 || fatal "the kernel's volume is not clean"
        assert_true "kernel-filled: /sparse has a leaf block" bash -c "debugfs -R 'ex /sparse' '$PART' 2>/dev/null | grep -q '^ *0/ *1 '"
        assert_true "kernel-filled: /prealloc keeps blocks past its end" bash -c "debugfs -R 'ex /prealloc' '$PART' 2>/dev/null | grep -q Uninit"
        EA_BLOCK=$(stat_of /dir/shared1 'File ACL')
        assert_eq "kernel-filled: the attribute block is shared" "2" "$(ea_refcount "$EA_BLOCK")"

        run xtmod -f600 -u5 /sparse
        assert_run "kernel-filled: xtmod" 0 ""
        e2fsck_clean "kernel-filled: e2fsck -fn after xtmod" "$PART"
        assert_eq "kernel-filled: xtmod: mode" "0600" "$(stat_of /sparse Mode)"
        xtrm_frees "kernel-filled: a file of one extent per block" /sparse
        xtrm_frees "kernel-filled: a file with blocks past its end" /prealloc
        xtrm_frees "kernel-filled: a sharer of an attribute block" /dir/shared1 1
        assert_eq "kernel-filled: the shared block keeps one reference" "1" "$(ea_refcount "$EA_BLOCK")"
        xtrm_frees "kernel-filled: the last sharer" /dir/shared2
        xtrm_frees "kernel-filled: a fast link" /fast
        xtrm_frees "kernel-filled: a slow link" /slow

        # The kernel takes the volume back: reads, writes and removes.
        mount_part "$mnt" || fatal "the kernel no longer mounts the volume"
        assert_file_eq "kernel-filled: the kernel reads what was kept" "$TREE/s300000" "$mnt/keep"
        cp "$TREE/s300000" "$mnt/dir/again"
        rm "$mnt/keep"
        loop_umount "$mnt"
        e2fsck_clean "kernel-filled: e2fsck -fn after the kernel wrote again" "$PART"
    fi
fi

# ------------------------------------------------------- the kernel

section "the kernel after xtput and xtrm"
if ! can_loop_mount; then
    skip "the kernel's read and write: loop mounts are refused here"
else
    new_ext4 "$E2E_TMP/k.img" 32768 -b 4096
    to_disk "$E2E_TMP/k.img" 32768
    run xtput -q "$NEW" /new
    assert_run "kernel: xtput" 0 ""
    run xtput -q "$MIB" /mib
    assert_run "kernel: xtput of 1 MiB" 0 ""
    mnt=$E2E_TMP/kmnt
    if ! mount_part "$mnt" ro; then
        skip "the kernel's read and write: the kernel does not mount ext4 here"
    else
        assert_file_eq "kernel: reads /new as written" "$NEW" "$mnt/new"
        assert_file_eq "kernel: reads /mib as written" "$MIB" "$mnt/mib"
        loop_umount "$mnt"
        run xtrm -q /mib
        assert_run "kernel: xtrm" 0 ""
        mount_part "$mnt" || fatal "the kernel no longer mounts the volume"
        cp "$NEW" "$mnt/by_kernel"
        rm "$mnt/new"
        loop_umount "$mnt"
        e2fsck_clean "kernel: e2fsck -fn after the kernel wrote" "$PART"
        content_matches "kernel: its file reads back" /by_kernel "$NEW"
    fi
fi

# ------------------------------------------------------- refusals

# Each row flags or damages a fresh volume; the commands named ("all":
# xtrm, xtmod and xtput) are refused with the message and the image stays
# as it was.
section "refusals before any change"

# A fresh 1 KiB default volume (with the extra options) holding /d/f, a
# file whose tree has a leaf block and which has an attribute block, and
# /d/g. LOC_* are byte offsets in the volume of checksums (or checksummed
# bytes) of structures a delete of /d/f rewrites; INO, DIR, LEAF and EA the
# numbers the messages name.
refusal_volume() {
    local img=$E2E_TMP/r.img
    new_ext4 "$img" 8192 -b 1024 "$@"
    debugfs_do "$img" "mkdir d
write $MIB d/f
$(punch_odd d/f | head -n 100)
ea_set d/f user.big $BIG_VALUE
write $TREE/s3000 d/g"
    local dirblock ino_block ino_offset bitmap ibitmap
    LEAF=$(debugfs -R "ex /d/f" "$img" 2>/dev/null | awk '$1 == "0/" { print $8; exit }')
    EA=$(debugfs -R "stat /d/f" "$img" 2>/dev/null | grep -o 'File ACL: [0-9]*' | grep -o '[0-9]*$')
    INO=$(debugfs -R "stat /d/f" "$img" 2>/dev/null | awk '/^Inode:/ { print $2; exit }')
    DIR=$(debugfs -R "stat /d" "$img" 2>/dev/null | awk '/^Inode:/ { print $2; exit }')
    dirblock=$(debugfs -R "bmap /d 0" "$img" 2>/dev/null)
    read -r ino_block ino_offset < <(debugfs -R "imap /d/f" "$img" 2>/dev/null |
        sed -n 's/.*located at block \([0-9]*\), offset 0x\([0-9a-f]*\).*/\1 \2/p')
    bitmap=$(dumpe2fs "$img" 2>/dev/null | awk '/Block bitmap at/ { print $4; exit }')
    ibitmap=$(dumpe2fs "$img" 2>/dev/null | awk '/Inode bitmap at/ { print $4; exit }')
    [[ -n $LEAF && -n $EA && -n $INO && -n $DIR && -n $dirblock && -n $ino_block && -n $bitmap && -n $ibitmap ]] ||
        fatal "the refusal volume is not what was meant"
    LOC_LEAF=$((LEAF * 1024 + 1020))
    LOC_EA=$((EA * 1024 + 16))
    LOC_DIR=$((dirblock * 1024 + 1020))
    LOC_INODE=$((ino_block * 1024 + 0x$ino_offset + 124))
    LOC_BITMAP=$((bitmap * 1024 + 1000))
    LOC_IBITMAP=$((ibitmap * 1024 + 200))
    LOC_DESC=$((2 * 1024 + 30))
}

while IFS='|' read -r desc options setup commands want; do
    [[ -n $desc ]] || continue
    # shellcheck disable=SC2086 # the options are words on purpose
    refusal_volume $options
    case $setup in
        debugfs:*) debugfs_do "$E2E_TMP/r.img" "$(printf '%b' "${setup#debugfs:}")" ;;
        tune2fs:*) tune2fs ${setup#tune2fs:} "$E2E_TMP/r.img" >/dev/null 2>&1 || fatal "$desc: tune2fs ${setup#tune2fs:}" ;;
        flip:*)
            loc=${setup#flip:}
            loc=${!loc}
            byte=$(od -An -tx1 -j "$loc" -N 1 "$E2E_TMP/r.img" | tr -d ' ')
            poke "$E2E_TMP/r.img" "$loc" "$(printf '%02x' $((0x$byte ^ 0x5a)))" ;;
    esac
    to_disk "$E2E_TMP/r.img" 8192
    sum=$(image_sum "$DISK")
    want=${want//@INO@/$INO}
    want=${want//@DIR@/$DIR}
    want=${want//@LEAF@/$LEAF}
    want=${want//@EA@/$EA}
    printf -v want '%b' "$want"
    [[ $commands == all ]] && commands="xtrm,xtmod,xtput"
    IFS=, read -r -a list <<<"$commands"
    for cmd in "${list[@]}"; do
        case $cmd in
            xtrm) run xtrm -q /d/f ;;
            xtmod) run xtmod -f600 /d/f ;;
            xtput) run xtput -q "$NEW" /d/new ;;
        esac
        assert_run "$desc: $cmd refused" 255 "$want"
    done
    image_unchanged "$desc: the image is unchanged" "$DISK" "$sum"
done <<'EOT'
a journal on another device that needs recovery||debugfs:feature needs_recovery\nssv journal_inum 0|all|Writing refused: the volume's journal lies on another device and needs recovery\n
orphan_present||debugfs:feature orphan_present|all|Writing refused: the volume has orphan inodes that Linux has not processed (let Linux mount it or run e2fsck first)\n
an orphan list (s_last_orphan)||debugfs:ssv last_orphan 12|all|Writing refused: the volume has orphan inodes that Linux has not processed (let Linux mount it or run e2fsck first)\n
multi-mount protection||tune2fs:-O mmp|all|Writing refused: the volume has multi-mount protection (another machine may be using it)\n
bigalloc|-O bigalloc -C 4096||all|Writing refused: the volume allocates blocks in clusters (bigalloc), which xtls cannot write\n
an unknown ro_compat bit||debugfs:feature FEATURE_R20|all|Writing refused: volume uses features xtls cannot write (ro_compat 0x100000)\n
a damaged descriptor checksum||flip:LOC_DESC|all|Group descriptor 0 checksum does not match (volume damaged)\nError Reading Groups\n
a damaged inode checksum||flip:LOC_INODE|xtrm,xtmod|Inode @INO@ checksum does not match (volume damaged)\nLinux Path Invalid\n
a damaged extent block checksum||flip:LOC_LEAF|xtrm|Extent block @LEAF@ of inode @INO@ checksum does not match (volume damaged)\n
a damaged attribute block checksum||flip:LOC_EA|xtrm|Extended attribute block @EA@ checksum does not match (volume damaged)\n
a damaged directory block checksum||flip:LOC_DIR|all|Directory block 0 of inode @DIR@ checksum does not match (volume damaged)\n
a damaged block bitmap||flip:LOC_BITMAP|xtrm|Block bitmap of group 0 checksum does not match (volume damaged)\n
a damaged inode bitmap||flip:LOC_IBITMAP|xtrm|Inode bitmap of group 0 checksum does not match (volume damaged)\n
EOT

section "a block-mapped file on a checksummed volume: the bitmaps it frees are checked first"
new_ext4 "$E2E_TMP/m.img" 8192 -b 1024 -O ^extent,^64bit
debugfs_do "$E2E_TMP/m.img" "write $MIB f"
bitmap=$(dumpe2fs "$E2E_TMP/m.img" 2>/dev/null | awk '/Block bitmap at/ { print $4; exit }')
byte=$(od -An -tx1 -j $((bitmap * 1024 + 1000)) -N 1 "$E2E_TMP/m.img" | tr -d ' ')
poke "$E2E_TMP/m.img" $((bitmap * 1024 + 1000)) "$(printf '%02x' $((0x$byte ^ 0x5a)))"
to_disk "$E2E_TMP/m.img" 8192
sum=$(image_sum "$DISK")
run xtrm -q /f
assert_run "a block-mapped file: xtrm refused" 255 "Block bitmap of group 0 checksum does not match (volume damaged)
"
image_unchanged "a block-mapped file: the image is unchanged" "$DISK" "$sum"
finish
