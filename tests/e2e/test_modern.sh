#!/usr/bin/env bash
# The volumes today's mke2fs makes with the machine's own mke2fs.conf: ext2
# with 1 KiB blocks, ext2 with 4 KiB blocks and 256-byte inodes, ext3, and
# ext2 with directories indexed by Linux or by e2fsck. Listings and contents
# match debugfs; xtput, xtmod and xtrm leave e2fsck -fn clean; where loop
# mounts work, the kernel reads the results back. Volumes with features the
# program does not handle are refused as the feature gate says, and stay
# byte-identical.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"

unset MKE2FS_CONFIG  # the machine's own defaults are the point
command -v dumpe2fs >/dev/null || skip_all "dumpe2fs (e2fsprogs) is not installed"

# ------------------------------------------------------------------ helpers

# new_volume VOL KIB MKE2FS_ARGS...: a fresh volume made by today's mke2fs.
new_volume() {
    local vol=$1 kib=$2
    shift 2
    rm -f "$vol"
    truncate -s "${kib}K" "$vol" || fatal "cannot create $vol"
    mke2fs -q -F "$@" "$vol" >"$E2E_TMP/.mke2fs" 2>&1 || fatal "mke2fs $* $vol: $(cat "$E2E_TMP/.mke2fs")"
}

feature_word() {  # compat | incompat | ro_compat: the word as a number
    local at
    case $1 in compat) at=92 ;; incompat) at=96 ;; ro_compat) at=100 ;; esac
    od -An -tu4 -j $((OFFSET + 1024 + at)) -N4 "$DISK" | tr -d ' '
}
features() { dumpe2fs -h "$PART" 2>/dev/null | awk -F': *' '/^Filesystem features:/ { print $2 }'; }

stat_field() { dbg "stat $1" | grep -o "$2: *[0-9a-fx]*" | head -n 1 | awk '{ print $NF }'; }

# kernel_mount TYPE DIR [OPTIONS]: mounts the partition of DISK with the
# kernel's driver of that type; false when it refuses.
kernel_mount() {
    mkdir -p "$2"
    timeout 30 mount -t "$1" -o "loop,offset=$OFFSET,${3:-ro}" "$DISK" "$2" >"$E2E_TMP/.mount" 2>&1 || return 1
    E2E_MOUNTS+=("$2")
}

# ---------------------------------------------------------------- the tree

# What the volumes start from (mke2fs -d): files of several sizes, a
# subdirectory, links fast and slow (a target of 60 bytes or more lives in a
# data block), a hard link, a pipe, an empty directory.
TREE=$E2E_TMP/tree
LONG_DIR=$(printf 'long_directory_name_%.0s' 1 2 3 4)  # 80 characters
mkdir -p "$TREE/sub" "$TREE/empty" "$TREE/$LONG_DIR"
: >"$TREE/zero"
head -c 1 /dev/urandom >"$TREE/one"
head -c 5000 /dev/urandom >"$TREE/five"
head -c 300000 /dev/urandom >"$TREE/sub/big"  # double indirect with 1 KiB blocks
for i in $(seq 1 40); do echo "file $i" >"$TREE/sub/f$i"; done
echo "the target" >"$TREE/$LONG_DIR/target.txt"
ln -s /five "$TREE/short"
ln -s "/$LONG_DIR/target.txt" "$TREE/longlink"
ln "$TREE/five" "$TREE/sub/hard"
mkfifo "$TREE/pipe"
head -c 600 /dev/zero | tr '\0' 'v' >"$E2E_TMP/ea_value"  # too big for the inode: a block of its own

SMALL=$E2E_TMP/small
echo "a small file" >"$SMALL"
THIRTEEN=$E2E_TMP/thirteen
head -c $((13 * 4096 - 100)) /dev/urandom >"$THIRTEEN"
LARGE=$E2E_TMP/large
head -c 700000 /dev/urandom >"$LARGE"

# The same work on each kind of volume: read, then write, then check.
exercise() {
    local kind=$1 sum
    listing_matches "$kind: root listing" ""
    listing_matches "$kind: /sub listing" /sub
    run xtls /
    assert_true "$kind: a slow link lists its target" grep -q " longlink -> /$LONG_DIR/target.txt\$" "$XT_OUT"
    content_matches "$kind: a file of 5000 bytes" /five "$TREE/five"
    content_matches "$kind: a file behind a double indirect block" /sub/big "$TREE/sub/big"
    content_matches "$kind: an empty file" /zero "$TREE/zero"
    run xtcat /longlink
    assert_stdout "$kind: a slow link is followed" "the target
"
    assert_eq "$kind: the link's message on standard error" "SYMLINK found -> /$LONG_DIR/target.txt" "$(cat "$XT_ERR")"

    debugfs_do "$PART" "ea_set -f $E2E_TMP/ea_value /one user.big"
    local ea_block
    ea_block=$(stat_field /one "File ACL")
    [[ $ea_block != 0 ]] || fatal "$kind: /one has no attribute block"
    e2fsck_clean "$kind: e2fsck before any change" "$PART"

    run xtput -q "$SMALL" /sub/small
    assert_run "$kind: xtput of a small file" 0 ""
    run xtput -q "$THIRTEEN" /thirteen
    assert_run "$kind: xtput of 13 blocks" 0 ""
    run xtput -q -f600 -u1000 -g100 "$LARGE" /sub/large
    assert_run "$kind: xtput of 700000 bytes with options" 0 ""
    dbg "cat /sub/large" >"$E2E_TMP/.cat"
    assert_file_eq "$kind: debugfs reads the large file" "$LARGE" "$E2E_TMP/.cat"
    assert_eq "$kind: its entry carries the regular-file type" "1" \
        "$(dbg "ls -l /sub" | awk '$NF == "large" { print $3 }' | tr -d '()')"
    assert_eq "$kind: mode, owner and group" "100600 1000 100" \
        "$(dbg "ls -l /sub" | awk '$NF == "large" { print $2, $4, $5 }')"
    run xtmod -f640 -u12 -g34 /five
    assert_run "$kind: xtmod" 0 ""
    assert_eq "$kind: xtmod changed mode, owner and group" "100640 12 34" \
        "$(dbg "ls -l /" | awk '$NF == "five" { print $2, $4, $5 }')"
    e2fsck_clean "$kind: e2fsck after xtput and xtmod" "$PART"

    local free_before
    free_before=$(dumpe2fs -h "$PART" 2>/dev/null | awk '/^Free blocks:/ { print $3 }')
    for gone in /longlink /sub/big /sub/hard /one /pipe /thirteen; do
        run xtrm -q "$gone"
        assert_run "$kind: xtrm $gone" 0 ""
    done
    e2fsck_clean "$kind: e2fsck after xtrm" "$PART"
    assert_eq "$kind: the removed entries are gone" "" \
        "$(dbg "ls /" | tr -s ' ' '\n' | grep -x -e longlink -e one -e pipe -e thirteen; dbg "ls /sub" |
            tr -s ' ' '\n' | grep -x -e big -e hard)"
    assert_eq "$kind: the hard link's other name keeps the file" "$(cksum <"$TREE/five")" \
        "$(dbg "cat /five" | cksum)"
    assert_eq "$kind: the attribute block is free again" "0" \
        "$(dbg "testb $ea_block" | grep -c 'marked in use')"
    local free_after
    free_after=$(dumpe2fs -h "$PART" 2>/dev/null | awk '/^Free blocks:/ { print $3 }')
    assert_true "$kind: free blocks grew" test "$free_after" -gt "$free_before"
    listing_matches "$kind: root listing after the changes" ""
    listing_matches "$kind: /sub listing after the changes" /sub

    sum=$(image_sum "$DISK")
    if can_loop_mount && kernel_mount "$2" "$E2E_TMP/mnt$disk_number"; then
        local m=$E2E_TMP/mnt$disk_number
        assert_file_eq "$kind: the kernel's $2 driver reads the small file" "$SMALL" "$m/sub/small"
        assert_file_eq "$kind: ... and the large file" "$LARGE" "$m/sub/large"
        assert_eq "$kind: ... and sees the removals" "f1" "$(cd "$m/sub" && ls -d big hard f1 2>/dev/null)"
        loop_umount "$m"
        image_unchanged "$kind: a read-only mount leaves the image alone" "$DISK" "$sum"
    else
        skip "$kind: the kernel's $2 driver reads the results (no loop mount here)"
    fi
}

# refused_unchanged DESC STATUS MESSAGE COMMAND...: the command ends with the
# status and exactly the message, and the image stays byte-identical.
refused_unchanged() {
    local desc=$1 status=$2 message=$3 sum
    shift 3
    sum=$(image_sum "$DISK")
    run "$@"
    assert_run "$desc" "$status" "$message"
    image_unchanged "$desc: image unchanged" "$DISK" "$sum"
}

layout() {
    dumpe2fs -h "$PART" 2>/dev/null | awk '/^Block size:/ { b = $3 } /^Inode size:/ { i = $3 } END { print b, i }'
}

# ---------------------------------------------------------- ext2 and ext3

section "today's ext2 with 1 KiB blocks"
new_volume "$E2E_TMP/v.img" 8192 -t ext2 -d "$TREE"
to_disk "$E2E_TMP/v.img" 8192
assert_eq "ext2 1 KiB: 1 KiB blocks, 256-byte inodes" "1024 256" "$(layout)"
exercise "ext2 1 KiB" ext2

section "today's ext2 with 4 KiB blocks and 256-byte inodes"
new_volume "$E2E_TMP/v.img" 65536 -t ext2 -T default -d "$TREE"
to_disk "$E2E_TMP/v.img" 65536
assert_eq "ext2 4 KiB: 4 KiB blocks, 256-byte inodes" "4096 256" "$(layout)"
exercise "ext2 4 KiB" ext2

# A file above 4 GiB (sparse: a few blocks of data at both ends) needs the
# size's high word.
huge=$E2E_TMP/huge
huge_size=$((4 * 1024 * 1024 * 1024 + 8192))
truncate -s "$huge_size" "$huge"
printf 'head' | dd of="$huge" conv=notrunc status=none
printf 'tail-data' | dd of="$huge" bs=1 seek=$((huge_size - 9)) conv=notrunc status=none
debugfs_do "$PART" "write $huge /huge"
rm -f "$huge"
run xtls /huge
assert_eq "a file above 4 GiB: the listed size" "$huge_size" "$(awk '{ print $4 }' "$XT_OUT")"
# The last bytes lie 4 GiB + 8 KiB from the start: a size cut to 32 bits
# would end the stream after 8 KiB of zeros and "head".
assert_eq "a file above 4 GiB: xtcat delivers it to its last bytes" "tail-data" \
    "$(XTLS_HD0="$DISK" timeout 300 "$XTLS_BIN_DIR/xtcat" /huge 2>/dev/null | tail -c 9)"
rm -f "$DISK"

section "ext3"
new_volume "$E2E_TMP/v.img" 32768 -t ext3 -d "$TREE"
to_disk "$E2E_TMP/v.img" 32768
assert_true "ext3: the volume has a journal" grep -qw has_journal <<<"$(features)"
exercise "ext3" ext3

# A journal that needs recovery (its log empty here): the volume is read as
# it stands; a writing command asks before it writes the journal's changes
# home, changes nothing when the answer is no, and with -q recovers (the
# flag cleared) and writes.
debugfs_do "$PART" "feature needs_recovery"
question="The volume's journal holds changes Linux has not written home yet. Write them home first [Y/N] ?  "
XT_STDIN=n refused_unchanged "ext3 needing recovery: xtmod answered no" 255 "$question" xtmod -f600 /five
listing_matches "ext3 needing recovery: still listed" /sub
content_matches "ext3 needing recovery: still read" /sub/large "$LARGE"
run xtput -q "$SMALL" /new
assert_status "ext3 needing recovery: xtput -q recovers, then copies" 0
assert_true "ext3 needing recovery: the flag cleared" bash -c "! dumpe2fs -h '$PART' 2>/dev/null | grep -q needs_recovery"
e2fsck_clean "ext3 needing recovery: e2fsck after the recovery and the copy" "$PART"
content_matches "ext3 needing recovery: the copy reads back" /new "$SMALL"
rm -f "$DISK"

# ------------------------------------------------------- indexed directories

section "directories indexed by e2fsck and by Linux"
new_volume "$E2E_TMP/v.img" 16384 -t ext2 -O dir_index
to_disk "$E2E_TMP/v.img" 16384
NAMES=$(for i in $(seq 1 300); do echo "file_with_a_longer_name_$i"; done)
commands="mkdir /byfsck"
while read -r name; do commands+=$'\n'"write $SMALL /byfsck/$name"; done <<<"$NAMES"
debugfs_do "$PART" "$commands"
# e2fsck -D indexes every directory of more than one block.
e2fsck -fyD "$PART" >"$E2E_TMP/.e2fsck" 2>&1
(($? <= 1)) || fatal "e2fsck -fyD: $(cat "$E2E_TMP/.e2fsck")"
dirs=(/byfsck)
if can_loop_mount && kernel_mount ext4 "$E2E_TMP/mnt_idx" rw; then
    # Linux indexes a directory as soon as it outgrows its first block.
    mkdir "$E2E_TMP/mnt_idx/bylinux"
    while read -r name; do echo "linux $name" >"$E2E_TMP/mnt_idx/bylinux/$name"; done <<<"$NAMES"
    loop_umount "$E2E_TMP/mnt_idx"
    dirs+=(/bylinux)
else
    skip "a directory indexed by the kernel's ext4 driver (no loop mount here)"
fi
e2fsck_clean "indexed: e2fsck before any change" "$PART"
for d in "${dirs[@]}"; do
    assert_eq "$d: indexed" "0x1000" "$(stat_field "$d" Flags)"
    listing_matches "$d: read linearly, listed as debugfs lists it" "$d"
    expected=$SMALL
    if [[ $d == /bylinux ]]; then
        expected=$E2E_TMP/.l7
        echo "linux file_with_a_longer_name_7" >"$expected"
    fi
    content_matches "$d: a file in it" "$d/file_with_a_longer_name_7" "$expected"
    run xtput -q "$LARGE" "$d/added_by_xtput"
    assert_run "$d: xtput into it" 0 ""
    run xtrm -q "$d/file_with_a_longer_name_150"
    assert_run "$d: xtrm from it" 0 ""
    assert_eq "$d: the index flag is kept" "0x1000" "$(stat_field "$d" Flags)"
    listing_matches "$d: listed after the changes" "$d"
done
e2fsck_clean "indexed: e2fsck after xtput and xtrm" "$PART"
if can_loop_mount && kernel_mount ext4 "$E2E_TMP/mnt_idx2"; then
    for d in "${dirs[@]}"; do
        m=$E2E_TMP/mnt_idx2$d
        assert_eq "$d: Linux sees 300 entries" "300" "$(find "$m" -mindepth 1 -maxdepth 1 | wc -l)"
        assert_file_eq "$d: Linux reads the new file" "$LARGE" "$m/added_by_xtput"
        assert_true "$d: Linux no longer finds the removed one" test ! -e "$m/file_with_a_longer_name_150"
    done
    loop_umount "$E2E_TMP/mnt_idx2"
    # Linux goes on with the directories, now linear.
    kernel_mount ext4 "$E2E_TMP/mnt_idx3" rw || fatal "mount rw: $(cat "$E2E_TMP/.mount")"
    for d in "${dirs[@]}"; do
        for i in $(seq 301 400); do echo "more $i" >"$E2E_TMP/mnt_idx3$d/more_$i"; done
        rm "$E2E_TMP/mnt_idx3$d/file_with_a_longer_name_20"
    done
    loop_umount "$E2E_TMP/mnt_idx3"
    e2fsck_clean "indexed: e2fsck after Linux wrote more" "$PART"
    for d in "${dirs[@]}"; do listing_matches "$d: listed after Linux wrote more" "$d"; done
else
    skip "the kernel reads the changed indexed directories (no loop mount here)"
fi
rm -f "$DISK"

# ------------------------------------------------------------- the gate

section "an unknown incompat feature: every command refused"
new_volume "$E2E_TMP/v.img" 8192 -t ext2 -d "$TREE"
to_disk "$E2E_TMP/v.img" 8192
debugfs -w -R "ssv feature_incompat $(($(feature_word incompat) | 0x40000000))" "$PART" 2>/dev/null
unknown="Volume uses features xtls does not understand (incompat 0x40000000)
"
refused_unchanged "unknown incompat: xtls refused" 255 "$unknown" xtls /
refused_unchanged "unknown incompat: xtcat refused" 255 "$unknown" xtcat /five "$E2E_TMP/five.out"
refused_unchanged "unknown incompat: xtput refused" 255 "$unknown" xtput -q "$SMALL" /new
refused_unchanged "unknown incompat: xtmod refused" 255 "$unknown" xtmod -f600 /five
refused_unchanged "unknown incompat: xtrm refused" 255 "$unknown" xtrm -q /five
rm -f "$DISK"

section "an unknown ro_compat feature: read, not written"
new_volume "$E2E_TMP/v.img" 8192 -t ext2 -d "$TREE"
to_disk "$E2E_TMP/v.img" 8192
debugfs -w -R "ssv feature_ro_compat $(($(feature_word ro_compat) | 0x40000000))" "$PART" 2>/dev/null
listing_matches "unknown ro_compat: listed" /sub
content_matches "unknown ro_compat: read" /sub/big "$TREE/sub/big"
readonly_msg="Writing refused: volume uses features xtls cannot write (ro_compat 0x40000000)
"
refused_unchanged "unknown ro_compat: xtput refused" 255 "$readonly_msg" xtput -q "$SMALL" /new
refused_unchanged "unknown ro_compat: xtmod refused" 255 "$readonly_msg" xtmod -f600 /five
refused_unchanged "unknown ro_compat: xtrm refused" 255 "$readonly_msg" xtrm -q /five
rm -f "$DISK"

section "bigalloc: read, the writing commands refused with its message"
new_volume "$E2E_TMP/v.img" 32768 -t ext4 -b 4096 -O bigalloc -C 16384 -d "$TREE"
to_disk "$E2E_TMP/v.img" 32768
listing_matches "bigalloc: listed" /sub
content_matches "bigalloc: read" /sub/big "$TREE/sub/big"
bigalloc_msg="Writing refused: the volume allocates blocks in clusters (bigalloc), which xtls cannot write
"
refused_unchanged "bigalloc: xtput refused" 255 "$bigalloc_msg" xtput -q "$SMALL" /new
refused_unchanged "bigalloc: xtmod refused" 255 "$bigalloc_msg" xtmod -f600 /five
refused_unchanged "bigalloc: xtrm refused" 255 "$bigalloc_msg" xtrm -q /five
rm -f "$DISK"

# ------------------------------------------------------------- large_file

section "large_file: a source above 2 GiB"
avail=$(df -Pk "$E2E_TMP" | awk 'NR == 2 { print $4 }')
if ((avail < 6 * 1024 * 1024)); then
    skip "a source above 2 GiB (less than 6 GiB free in $E2E_TMP)"
else
    new_volume "$E2E_TMP/v.img" 2300000 -t ext2 -T default
    to_disk "$E2E_TMP/v.img" 2300000
    assert_true "large_file: the volume has the feature" grep -qw large_file <<<"$(features)"
    big=$E2E_TMP/over2g
    big_size=$((2 * 1024 * 1024 * 1024 + 5))
    truncate -s "$big_size" "$big"
    printf 'end!!' | dd of="$big" bs=1 seek=$((big_size - 5)) conv=notrunc status=none
    free_before=$(dumpe2fs -h "$PART" 2>/dev/null | awk '/^Free blocks:/ { print $3 }')
    run xtput -q "$big" /over2g
    assert_run "large_file: xtput of 2 GiB + 5 bytes" 0 ""
    rm -f "$big"
    assert_eq "large_file: the size with its high word" "$big_size" "$(stat_field /over2g Size)"
    e2fsck_clean "large_file: e2fsck after xtput" "$PART"
    if can_loop_mount && kernel_mount ext2 "$E2E_TMP/mnt_big"; then
        assert_eq "large_file: Linux reads the last bytes" "end!!" "$(tail -c 5 "$E2E_TMP/mnt_big/over2g")"
        loop_umount "$E2E_TMP/mnt_big"
    else
        assert_eq "large_file: debugfs reads the last bytes" "end!!" "$(dbg "cat /over2g" | tail -c 5)"
    fi
    run xtrm -q /over2g
    assert_run "large_file: xtrm of it" 0 ""
    assert_eq "large_file: every block free again" "$free_before" \
        "$(dumpe2fs -h "$PART" 2>/dev/null | awk '/^Free blocks:/ { print $3 }')"
    e2fsck_clean "large_file: e2fsck after xtrm" "$PART"
    rm -f "$DISK"
fi

finish
