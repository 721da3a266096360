#!/usr/bin/env bash
# ext4 volumes read by xtls and xtcat: the machine's mke2fs -t ext4 with 1
# and 4 KiB blocks and with each of the layouts and features older and newer
# systems make; files the kernel wrote (extent trees of depth 1 and 2,
# holes, unwritten extents, a file above 4 GiB, links, indexed directories);
# a directory of more than 100,000 entries. Listings and contents match
# debugfs and the host's files (and the kernel's read where loop mounts work); damaged trees, headers and checksums are
# refused with their messages; the writing commands refuse ext4 and leave it
# unchanged.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"

unset MKE2FS_CONFIG
command -v dumpe2fs >/dev/null || skip_all "dumpe2fs (e2fsprogs) is not installed"

# ---------------------------------------------------------------- the tree

# Files of sizes around the inline limit (60 bytes) and around blocks, a
# file of several extents, a subdirectory small enough to be inline, links
# fast and slow, a directory indexed by e2fsck -D.
TREE=$E2E_TMP/tree
mkdir -p "$TREE/sub" "$TREE/many"
for n in 0 1 59 60 61 150 4095 4096 4097; do head -c $n /dev/urandom >"$TREE/s$n"; done
head -c 3000000 /dev/urandom >"$TREE/sub/big"
echo "in sub" >"$TREE/sub/note"
ln -s s59 "$TREE/fast"
ln -s "/$(printf 'x%.0s' $(seq 1 70))/s150" "$TREE/slow"
for i in $(seq 1 400); do echo "$i" >"$TREE/many/entry_number_$i"; done

# ------------------------------------------------------------ volumes made

section "volumes mke2fs -t ext4 makes"
mke2fs_features=$(mke2fs -q -F -t ext4 -O help /dev/null 2>&1 || true)
variant_number=0
while IFS='|' read -r desc args; do
    [[ -n $desc ]] || continue
    variant_number=$((variant_number + 1))
    vol=$E2E_TMP/v$variant_number.img
    # shellcheck disable=SC2086 # the arguments are words on purpose
    if ! ext4 "$vol" 65536 $args -d "$TREE"; then
        skip "$desc: this machine's mke2fs cannot make it ($(head -n 1 "$E2E_TMP/.mke2fs"))"
        continue
    fi
    e2fsck -fyD "$vol" >/dev/null 2>&1  # index the directories
    e2fsck -fn "$vol" >/dev/null 2>&1 || fatal "$desc: the fixture is not clean"
    to_disk "$vol" 65536
    CAT_PEER=yes
    [[ $desc == inline* ]] && CAT_PEER=no
    sum=$(image_sum "$DISK")
    listing_matches "$desc: root" ""
    listing_matches "$desc: /sub" /sub
    listing_matches "$desc: indexed /many" /many
    for n in 0 1 59 60 61 150 4095 4096 4097; do content_matches "$desc: s$n" "/s$n" "$TREE/s$n"; done
    content_matches "$desc: a file of 3 MB" /sub/big "$TREE/sub/big"
    content_matches "$desc: a file in a subdirectory" /sub/note "$TREE/sub/note"
    run xtls /
    assert_true "$desc: the fast link's target" grep -q " fast -> s59\$" "$XT_OUT"
    assert_true "$desc: the slow link's target" grep -q " slow -> $(readlink "$TREE/slow")\$" "$XT_OUT"
    if [[ $desc == bigalloc ]]; then
        run xtput -q "$TREE/s1" /new
        assert_run "$desc: writing is refused" 255 \
            "Writing refused: the volume allocates blocks in clusters (bigalloc), which xtls cannot write
"
    fi
    image_unchanged "$desc: the volume is unchanged" "$DISK" "$sum"
done <<EOT
$EXT4_VARIANTS
bigalloc|-b 4096 -O bigalloc -C 16384
metadata_csum_seed|-b 4096 -O metadata_csum_seed
orphan_file|-b 4096 -O orphan_file
large_dir|-b 4096 -O large_dir
sparse_super2|-b 1024 -O sparse_super2
meta_bg|-b 1024 -O meta_bg,^resize_inode
EOT

section "an inline directory lists . and .. first"
ext4 "$E2E_TMP/inl.img" 8192 -b 1024 -O inline_data -d "$TREE" || fatal "inline_data volume"
to_disk "$E2E_TMP/inl.img" 8192
[[ $(dbg "stat /sub" | grep -c "Size of inline data") == 1 ]] || fatal "/sub is not inline"
run xtls /sub/
assert_eq "inline /sub: the first two names" ". .." "$(awk 'NR <= 2 { print $10 }' "$XT_OUT" | xargs)"
assert_eq "inline /sub: its entries" "$(debugfs_entries /sub)" "$(our_entries)"

# ---------------------------------------------------- case-folded directories

section "a case-folded directory is listed, its names not looked up"
# The flag set by debugfs (which signs the inode again) on a directory of
# two entries, too few for an index whose hashes would fold the names.
mkdir -p "$E2E_TMP/cftree/sub"
echo "at the top" >"$E2E_TMP/cftree/top"
echo "in sub" >"$E2E_TMP/cftree/sub/note"
echo "other" >"$E2E_TMP/cftree/sub/other"
if ! ext4 "$E2E_TMP/cf.img" 8192 -b 1024 -O casefold -d "$E2E_TMP/cftree"; then
    skip "case-folded directories: this machine's mke2fs cannot make them ($(head -n 1 "$E2E_TMP/.mke2fs"))"
else
    debugfs -w -R "sif /sub flags 0x40080000" "$E2E_TMP/cf.img" >/dev/null 2>&1
    e2fsck -fn "$E2E_TMP/cf.img" >/dev/null 2>&1 || fatal "the case-folded fixture is not clean"
    to_disk "$E2E_TMP/cf.img" 8192
    dbg "stat /sub" | grep -q "Flags: 0x40080000" || fatal "/sub is not case-folded"
    listing_matches "case-folded /sub" /sub
    content_matches "a file beside the case-folded directory" /top "$E2E_TMP/cftree/top"
    refused="Directory '/sub' is case-folded, its names cannot be looked up"
    while IFS='|' read -r desc status want command; do
        # shellcheck disable=SC2086 # the command is words on purpose
        run $command
        assert_status "case-folded: $desc: status" "$status"
        assert_eq "case-folded: $desc: message" "$want" "$(cat "$XT_OUT" "$XT_ERR" | head -n 1)"
    done <<EOT
xtcat of a name in it|255|$refused|xtcat /sub/note
xtcat of the name in another case|255|$refused|xtcat /sub/NOTE
xtls of a name in it|255|$refused|xtls /sub/note
a path through it|255|$refused|xtls /sub/note/x
a wildcard takes the names as stored|0|in sub|xtcat /sub/no*
.. out of it|0|at the top|xtcat /sub/../top
EOT
    # A directory the kernel folds (chattr +F), indexed with folded hashes.
    if ! can_loop_mount; then
        skip "a directory the kernel folds: loop mounts are refused here"
    elif ! mount_part "$E2E_TMP/cfmnt" rw; then
        skip "a directory the kernel folds: the kernel does not mount this volume here"
    else
        mkdir "$E2E_TMP/cfmnt/folded"
        if ! chattr +F "$E2E_TMP/cfmnt/folded" 2>/dev/null; then
            loop_umount "$E2E_TMP/cfmnt"
            skip "a directory the kernel folds: this kernel does not fold names"
        else
            (cd "$E2E_TMP/cfmnt/folded" && for i in $(seq 1 100); do echo "$i" >"Mixed_Case_Name_$i"; done)
            kernel_names=$(cd "$E2E_TMP/cfmnt/folded" && ls | sort)
            loop_umount "$E2E_TMP/cfmnt"
            e2fsck_clean "kernel-folded directory: the volume" "$PART"
            run xtls /folded/
            assert_status "kernel-folded directory: listed" 0
            assert_eq "kernel-folded directory: the names the kernel lists" "$kernel_names" \
                "$(awk '$10 != "." && $10 != ".." { print $10 }' "$XT_OUT" | sort)"
            run xtcat /folded/mixed_case_name_7
            assert_status "kernel-folded directory: a lookup refused" 255
            assert_eq "kernel-folded directory: its message" \
                "Directory '/folded' is case-folded, its names cannot be looked up" "$(cat "$XT_OUT" "$XT_ERR")"
        fi
    fi
fi

# ---------------------------------------------------- files the kernel wrote

section "files the kernel wrote"
if ! can_loop_mount; then
    skip "kernel-written files: loop mounts are refused here"
else
    ext4 "$E2E_TMP/k.img" 131072 -b 4096 || fatal "mke2fs"
    to_disk "$E2E_TMP/k.img" 131072
    if ! mount_part "$E2E_TMP/kmnt" rw; then
        skip "kernel-written files: the kernel does not mount ext4 here"
    else
        M=$E2E_TMP/kmnt
        # Every other block written: one extent per block, index blocks (depth 1),
        # and a bigger one for depth 2.
        for i in $(seq 0 2 1200); do
            dd if=/dev/urandom of="$M/sparse1" bs=4096 seek=$i count=1 conv=notrunc status=none
        done
        python3 - "$M/sparse2" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
block = os.urandom(4096)
for i in range(0, 2 * 8000, 2):
    os.pwrite(fd, block, i * 4096)
os.close(fd)
PY
        head -c 100000 /dev/urandom >"$M/holes"
        dd if=/dev/urandom of="$M/holes" bs=4096 seek=100 count=3 conv=notrunc status=none
        fallocate -l 1M "$M/unwritten"
        printf 'head' | dd of="$M/unwritten" conv=notrunc status=none
        # Above 4 GiB: a size that needs its high word, data at both ends.
        printf 'head' >"$M/huge"
        printf 'tail-data' | dd of="$M/huge" bs=1 seek=$((4 * 1024 * 1024 * 1024 + 8192)) conv=notrunc status=none
        ln -s short "$M/fastlink"
        ln -s "$(printf 'y%.0s' $(seq 1 100))" "$M/slowlink"
        mkdir "$M/idx"
        for i in $(seq 1 3000); do : >"$M/idx/a_rather_long_file_name_$i"; done
        mkdir -p "$E2E_TMP/kcopy"
        for f in sparse1 sparse2 holes unwritten; do cp --sparse=always "$M/$f" "$E2E_TMP/kcopy/$f"; done
        loop_umount "$M"
        dbg "stat /sparse2" | grep -q "ETB1" || skip "/sparse2 has no second tree level here"
        for f in sparse1 sparse2 holes unwritten; do
            content_matches "kernel: /$f" "/$f" "$E2E_TMP/kcopy/$f"
        done
        run xtls /huge
        assert_eq "kernel: a file above 4 GiB: its size" $((4 * 1024 * 1024 * 1024 + 8192 + 9)) \
            "$(awk '{ print $4 }' "$XT_OUT")"
        assert_eq "kernel: a file above 4 GiB: read to its last bytes" "tail-data" \
            "$(XTLS_HD0="$DISK" timeout 300 "$XTLS_BIN_DIR/xtcat" /huge 2>/dev/null | tail -c 9)"
        listing_matches "kernel: root" ""
        listing_matches "kernel: an indexed directory of 3000 entries" /idx
        run xtls /
        assert_true "kernel: fast link" grep -q " fastlink -> short\$" "$XT_OUT"
        assert_true "kernel: slow link" grep -q " slowlink -> $(printf 'y%.0s' $(seq 1 100))\$" "$XT_OUT"
        if mount_part "$E2E_TMP/kro" ro; then
            assert_eq "kernel: the listing of the kernel's read" "$(cd "$E2E_TMP/kro/idx" && ls | sort)" \
                "$(run xtls /idx/ && awk '$10 != "." && $10 != ".." { print $10 }' "$XT_OUT" | sort)"
            loop_umount "$E2E_TMP/kro"
        fi
    fi
fi

# ------------------------------------------------------ a very large directory

section "a directory of more than 100,000 entries"
# mke2fs -d and debugfs add entries one by one with a linear search each:
# minutes. The kernel makes it in seconds.
if ! can_loop_mount; then
    skip "a directory of 100,100 entries: loop mounts are refused here"
else
    ext4 "$E2E_TMP/bigdir.img" 262144 -b 4096 -N 110000 || fatal "mke2fs"
    to_disk "$E2E_TMP/bigdir.img" 262144
    if ! mount_part "$E2E_TMP/bmnt" rw; then
        skip "a directory of 100,100 entries: the kernel does not mount ext4 here"
    else
        mkdir "$E2E_TMP/bmnt/d"
        (cd "$E2E_TMP/bmnt/d" && seq -f 'n%06g' 1 100100 | xargs touch)
        loop_umount "$E2E_TMP/bmnt"
        run xtls /d/
        assert_status "large directory: status" 0
        assert_eq "large directory: every entry and . and .." "100102" "$(wc -l <"$XT_OUT")"
        assert_eq "large directory: the names" "$(seq -f 'n%06g' 1 100100)" \
            "$(awk '$10 ~ /^n/ { print $10 }' "$XT_OUT" | sort)"
    fi
fi

# ----------------------------------------------------------------- damage

section "damaged trees, headers and checksums"
DAMAGED_TREE=$E2E_TMP/dtree
mkdir -p "$DAMAGED_TREE/d"
head -c 200000 /dev/urandom >"$DAMAGED_TREE/file"
for i in $(seq 1 200); do : >"$DAMAGED_TREE/d/name_$i"; done
python3 - "$DAMAGED_TREE/frag" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
for i in range(0, 80, 2):
    os.pwrite(fd, os.urandom(1024), i * 1024)
os.close(fd)
PY
# damaged DESC COMMAND WANT_STATUS WANT_START HOW: a fresh volume, the
# change HOW makes to it (shell text; it may set ino to the inode changed,
# which WANT_START may name), then COMMAND's status and the start of its
# output.
damaged() {
    local desc=$1 command=$2 status=$3 vol=$E2E_TMP/dmg.img ino='' want
    ext4 "$vol" 8192 -b 1024 -d "$DAMAGED_TREE" || fatal "mke2fs"
    e2fsck -fyD "$vol" >/dev/null 2>&1
    eval "$5"
    want=${4//@ino@/$ino}
    to_disk "$vol" 8192
    # shellcheck disable=SC2086 # the command is words on purpose
    run $command
    assert_status "$desc: status" "$status"
    # xtcat gives its messages on standard error (its contents take standard
    # output), the listing on standard output.
    cat "$XT_OUT" "$XT_ERR" >"$E2E_TMP/.messages"
    printf '%s' "$want" >"$E2E_TMP/.want"
    head -c "$(wc -c <"$E2E_TMP/.want")" "$E2E_TMP/.messages" >"$E2E_TMP/.got"
    if cmp -s "$E2E_TMP/.want" "$E2E_TMP/.got"; then pass "$desc: message"; else
        fail "$desc: message"
        show_diff "$E2E_TMP/.want" "$E2E_TMP/.got"
    fi
}
byte_of() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
flip() { poke "$1" "$2" "$(printf '%02x' $(($(byte_of "$1" "$2") ^ ${3:-1})))"; }
inode_off() {  # inode_off VOL INO: byte offset of the inode's record
    local table
    table=$(debugfs -R "imap <$2>" "$1" 2>/dev/null | awk '/located at block/ { sub(",", "", $4); print $4 " " $NF }')
    local blk off
    blk=${table% *}
    off=${table#* }
    echo $((blk * 1024 + off))
}
ino_of() { debugfs -R "stat $2" "$1" 2>/dev/null | awk '/^Inode:/ { print $2; exit }'; }
etb_of() { debugfs -R "stat $2" "$1" 2>/dev/null | grep -o '(ETB0):[0-9]*' | head -n 1 | cut -d: -f2; }
last_block() { debugfs -R "blocks $2" "$1" 2>/dev/null | awk '{ print $NF }'; }

damaged "superblock checksum" "xtls /" 255 "Superblock checksum does not match (volume damaged)" \
    'flip "$vol" $((1024 + 0x30))'
damaged "descriptor checksum" "xtls /" 255 "Group descriptor 0 checksum does not match (volume damaged)" \
    'flip "$vol" $((2048 + 12))'
damaged "inode checksum" "xtcat /file" 255 "Inode @ino@ checksum does not match (volume damaged)" \
    'ino=$(ino_of "$vol" /file); flip "$vol" $(($(inode_off "$vol" "$ino") + 0x10))'
# Changes to an inode's i_block words through debugfs, which signs the inode
# again: only the damage meant is met. i_block[0] holds the root's magic and
# entry count, [1] its limit and depth, [5] the first extent's start.
sif() { debugfs -w -R "sif <$2> $3 $4" "$1" >/dev/null 2>&1; }
damaged "extent header magic" "xtcat /file" 255 "Extent tree of inode @ino@ is damaged: bad magic number" \
    'ino=$(ino_of "$vol" /file); sif "$vol" "$ino" "block[0]" 0x0001F30B'
damaged "more entries than the limit" "xtcat /file" 255 \
    "Extent tree of inode @ino@ is damaged: more entries than its limit" \
    'ino=$(ino_of "$vol" /file); sif "$vol" "$ino" "block[0]" 0x0009F30A'
damaged "a depth above five" "xtcat /file" 255 "Extent tree of inode @ino@ is damaged: inconsistent depth" \
    'ino=$(ino_of "$vol" /file); sif "$vol" "$ino" "block[1]" 0x00060004'
damaged "an extent on the metadata" "xtcat /file" 255 \
    "Extent tree of inode @ino@ is damaged: blocks outside the volume or on its metadata" \
    'ino=$(ino_of "$vol" /file); sif "$vol" "$ino" "block[5]" 5'
damaged "an extent past the volume" "xtcat /file" 255 \
    "Extent tree of inode @ino@ is damaged: blocks outside the volume or on its metadata" \
    'ino=$(ino_of "$vol" /file); sif "$vol" "$ino" "block[5]" 8000'
damaged "extent block checksum" "xtcat /frag" 255 "Extent block" \
    'flip "$vol" $(($(etb_of "$vol" /frag) * 1024 + 20))'
damaged "directory leaf checksum" "xtls /d/" 255 "Directory block" \
    'flip "$vol" $(($(last_block "$vol" /d) * 1024 + 20))'
damaged "an undamaged file beside a damaged one" "xtcat /file" 0 "" \
    'flip "$vol" $(($(etb_of "$vol" /frag) * 1024 + 20))'

finish
