#!/usr/bin/env bash
# xtput on ext4 volumes: new files get extent trees (in the inode, or leaves
# and index blocks when free space lies in small pieces), holes stay holes,
# sizes above 4 GiB; the plan counts the tree blocks, so a copy that cannot
# be completed is refused before any change; directories grow through their
# extent trees, indexed directories split leaves and keep their index, and
# inline directories take entries in the inode. After every copy e2fsck -fn
# is clean and debugfs reads back the source.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"

unset MKE2FS_CONFIG

# put DESC VOL SOURCE LINUX_PATH: xtput succeeds, e2fsck is clean, debugfs
# reads back the source.
put() {
    local desc=$1 vol=$2 src=$3 path=$4
    xt XTLS_HD0="$vol" xtput -q "$src" "$path"
    assert_status "$desc: copied" 0
    e2fsck_clean "$desc: e2fsck" "$vol"
    debugfs_cat "$vol" "$path" >"$E2E_TMP/.back"
    assert_true "$desc: read back" cmp "$src" "$E2E_TMP/.back"
}

# stat_of VOL PATH: debugfs stat.
stat_of() { debugfs -R "stat \"$2\"" "$1" 2>/dev/null; }
# logical_runs VOL PATH: the logical ranges of a file's extents ("(0) (10-12)").
logical_runs() { stat_of "$1" "$2" | sed -n '/^EXTENTS:/,$p' | grep -o '([0-9-]*)' | tr '\n' ' '; }
# tree_depth VOL PATH: the depth of a file's extent tree.
tree_depth() { debugfs -R "ex \"$2\"" "$1" 2>/dev/null | awk 'NR == 2 { sub("/", "", $2); print $2 }'; }
# size_of VOL PATH: "Size: N", the file's size.
size_of() { stat_of "$1" "$2" | grep -o 'Size: [0-9]*' | head -n 1; }
# block_count VOL PATH: i_blocks in 512-byte units.
block_count() { stat_of "$1" "$2" | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p'; }
free_blocks() { dumpe2fs -h "$1" 2>/dev/null | sed -n 's/^Free blocks: *//p'; }

# Sources: 0 bytes, one block, many blocks, and one with holes: data in
# blocks 0 and 10-12 (of 4 KiB), then zeros to 100 KiB.
SRC=$E2E_TMP/src
mkdir -p "$SRC"
: >"$SRC/empty"
head -c 1000 /dev/urandom >"$SRC/one"
head -c 300000 /dev/urandom >"$SRC/many"
truncate -s 102400 "$SRC/holes"
head -c 4096 /dev/urandom | dd of="$SRC/holes" conv=notrunc status=none
head -c 12288 /dev/urandom | dd of="$SRC/holes" bs=4096 seek=10 conv=notrunc status=none

# ------------------------------------------------------------ the variants

section "files of every shape on the ext4 variants"
while IFS='|' read -r desc args; do
    [[ -n $desc ]] || continue
    vol=$E2E_TMP/variant.img
    # shellcheck disable=SC2086 # the arguments are words on purpose
    new_ext4 "$vol" 32768 $args
    bs=$(dumpe2fs -h "$vol" 2>/dev/null | sed -n 's/^Block size: *//p')
    for f in empty one many holes; do put "$desc, $f" "$vol" "$SRC/$f" "/$f"; done
    assert_eq "$desc: extent flag" "Flags: 0x80000" "$(stat_of "$vol" /many | grep -o 'Flags: 0x[0-9a-f]*')"
    assert_eq "$desc: empty file, no blocks" "0" "$(block_count "$vol" /empty)"
    # The holes stay holes: blocks 0 and 10-12 of 4 KiB each.
    per=$((4096 / bs))
    want="(0$( ((per > 1)) && echo "-$((per - 1))")) ($((10 * per))-$((13 * per - 1))) "
    assert_eq "$desc: holes kept" "$want" "$(logical_runs "$vol" /holes)"
    assert_eq "$desc: i_blocks of the data only" "$((4 * 4096 / 512))" "$(block_count "$vol" /holes)"
done <<'EOF'
default, 4 KiB blocks|-b 4096
default, 1 KiB blocks|-b 1024
older ext4: uninit_bg, no 64bit, no metadata_csum|-b 1024 -O ^metadata_csum,^64bit,uninit_bg
no flex_bg|-b 4096 -O ^flex_bg
inline_data|-b 4096 -I 256 -O inline_data
EOF

section "a file above 4 GiB"
vol=$E2E_TMP/big.img
new_ext4 "$vol" 65536 -b 4096
truncate -s $((4 * 1024 * 1024 * 1024)) "$SRC/huge"
printf 'the end' >>"$SRC/huge"
xt XTLS_HD0="$vol" xtput -q "$SRC/huge" /huge
assert_status "above 4 GiB: copied" 0
e2fsck_clean "above 4 GiB: e2fsck" "$vol"
assert_eq "above 4 GiB: size" "Size: 4294967303" "$(size_of "$vol" /huge)"
assert_eq "above 4 GiB: only the last block" "(1048576) " "$(logical_runs "$vol" /huge)"
assert_eq "above 4 GiB: its last bytes" "the end" "$(debugfs -R "dump /huge /dev/stdout" "$vol" 2>/dev/null | tail -c 7)"
rm -f "$SRC/huge"

# ------------------------------------------------- free space in pieces

# A 1 KiB volume whose free space starts with 1,100 single blocks: a file
# written there is cut into an extent per block.
section "fragmented free space: trees of depth 1 and 2"
vol=$E2E_TMP/frag.img
new_ext4 "$vol" 16384 -b 1024
head -c 2252800 /dev/zero | tr '\0' a >"$SRC/filler"
{
    echo "write $SRC/filler filler"
    for ((b = 0; b < 2200; b += 2)); do echo "punch filler $b $b"; done
} >"$E2E_TMP/punch"
debugfs -w -f "$E2E_TMP/punch" "$vol" >/dev/null 2>&1
e2fsck_clean "fragmented volume made" "$vol"
head -c 20480 /dev/urandom >"$SRC/small"
head -c 1048576 /dev/urandom >"$SRC/mib"
while IFS='|' read -r file depth; do
    put "$file over single free blocks" "$vol" "$SRC/$file" "/$file"
    assert_eq "$file: tree depth" "$depth" "$(tree_depth "$vol" "/$file")"
    extents=$(logical_runs "$vol" "/$file" | wc -w)
    leaves=$(((extents + 83) / 84))
    index=$(((leaves > 4) ? (leaves + 83) / 84 : 0))
    assert_eq "$file: i_blocks counts data and tree blocks" "$((2 * ($(stat -c %s "$SRC/$file") / 1024 + leaves + index)))" \
        "$(block_count "$vol" "/$file")"
done <<'EOF'
small|1
mib|2
EOF

# What is left free, in pieces and then in runs: the largest file that
# fits with its tree blocks is worked out here from debugfs's list of free
# blocks (first fit takes them in order; an extent ends at a gap or at
# 32,768 blocks; 84 entries a tree block). One block more is refused
# before any change; the largest is copied and leaves those blocks free.
free=$(free_blocks "$vol")
largest=$(debugfs -R "ffb $free 0" "$vol" 2>/dev/null | tr ' ' '\n' | grep '^[0-9][0-9]*$' | awk -v free="$free" '
    function tree(n,   total) { total = 0; while (n > 4) { n = int((n + 83) / 84); total += n } return total }
    { if (NR == 1 || $1 != last + 1 || run == 32768) { extents++; run = 0 } run++; last = $1
      if (NR + tree(extents) > free) exit; fits = NR }
    END { print fits }')
head -c $(((largest + 1) * 1024)) /dev/urandom >"$SRC/fill"
sum=$(image_sum "$vol")
expect_run "one block more than fits with its tree: refused" 255 \
    "Disk full no more blocks free - could not completely copy file
" XTLS_HD0="$vol" xtput -q "$SRC/fill" /fill
image_unchanged "refused copy: volume unchanged" "$vol" "$sum"
truncate -s $((largest * 1024)) "$SRC/fill"
put "the largest file that fits" "$vol" "$SRC/fill" /fill
assert_eq "the largest file: the blocks left" "$((free - $(block_count "$vol" /fill) / 2))" "$(free_blocks "$vol")"
if can_loop_mount; then
    loop_mount "$vol" "$E2E_TMP/frag.mnt"
    for f in small mib fill; do
        assert_true "the kernel reads back $f" cmp "$SRC/$f" "$E2E_TMP/frag.mnt/$f"
    done
    loop_umount "$E2E_TMP/frag.mnt"
else
    skip "the kernel reads back the fragmented files: loop mounts are refused here"
fi
rm -f "$SRC/fill" "$SRC/filler"

# ---------------------------------------------------------- directories

section "a directory grows through its extent tree"
# Names of 200 characters: four fill a 1 KiB block, so each few copies add
# a block, away from the last one (the copy's data comes first).
vol=$E2E_TMP/grow.img
new_ext4 "$vol" 16384 -b 1024 -O ^dir_index
debugfs_do "$vol" "mkdir d"
long=$(printf 'n%.0s' $(seq 1 200))
for i in $(seq 1 24); do
    xt XTLS_HD0="$vol" xtput -q "$SRC/one" "/d/${long}_$i"
    assert_status "long name $i: copied" 0
done
e2fsck_clean "grown directory: e2fsck" "$vol"
assert_eq "grown directory: every name" "24" "$(debugfs -R "ls d" "$vol" 2>/dev/null | grep -o "${long}_[0-9]*" | sort -u | wc -l)"
assert_eq "grown directory: a leaf below the inode" "1" "$(tree_depth "$vol" /d)"
if can_loop_mount; then
    # The kernel takes the directory and the files as its own: it adds a
    # name and extends a file xtput wrote.
    loop_mount "$vol" "$E2E_TMP/grow.mnt" rw
    echo "from Linux" >"$E2E_TMP/grow.mnt/d/linux"
    head -c 5000 /dev/urandom >>"$E2E_TMP/grow.mnt/d/${long}_1"
    loop_umount "$E2E_TMP/grow.mnt"
    e2fsck_clean "the kernel wrote after xtput: e2fsck" "$vol"
    assert_eq "the kernel's file" "from Linux" "$(debugfs_cat "$vol" /d/linux)"
else
    skip "the kernel writes after xtput: loop mounts are refused here"
fi

section "a 3,000-entry indexed directory: leaves split"
vol=$E2E_TMP/index.img
new_ext4 "$vol" 65536 -b 4096
{
    echo "mkdir big"
    for i in $(seq 1 3000); do echo "write /dev/null big/entry_$i"; done
} >"$E2E_TMP/fill"
debugfs -w -f "$E2E_TMP/fill" "$vol" >/dev/null 2>&1
e2fsck -fyD "$vol" >/dev/null 2>&1
e2fsck_clean "indexed directory made" "$vol"
size_before=$(size_of "$vol" /big)
for i in $(seq 1 60); do
    xt XTLS_HD0="$vol" xtput -q "$SRC/one" "/big/${long}_$i"
    [[ $XT_STATUS == 0 ]] || fail "indexed insert $i" "$(cat "$XT_OUT")"
done
e2fsck_clean "indexed directory after inserts: e2fsck" "$vol"
assert_true "indexed directory: grew by split leaves" test "$size_before" != "$(size_of "$vol" /big)"
assert_eq "indexed directory: still indexed" "1" "$(stat_of "$vol" /big | grep -c 'Flags: 0x81000')"
assert_eq "indexed directory: every name" "3060" "$(debugfs -R "ls big" "$vol" 2>/dev/null | grep -oE "(entry|${long})_[0-9]+" | sort -u | wc -l)"
if can_loop_mount; then
    loop_mount "$vol" "$E2E_TMP/index.mnt"
    found=0
    for i in $(seq 1 60); do [[ -e $E2E_TMP/index.mnt/big/${long}_$i ]] && found=$((found + 1)); done
    for i in 1 1000 3000; do [[ -e $E2E_TMP/index.mnt/big/entry_$i ]] && found=$((found + 1)); done
    assert_eq "the kernel finds the new names through the index" "63" "$found"
    loop_umount "$E2E_TMP/index.mnt"
else
    skip "the kernel finds the new names: loop mounts are refused here"
fi
# Removals keep the index: every third old name and every other new one go.
removed=0
for i in $(seq 3 3 3000); do
    xt XTLS_HD0="$vol" xtrm -q "/big/entry_$i"
    [[ $XT_STATUS == 0 ]] || fail "indexed removal entry_$i" "$(cat "$XT_OUT")"
    removed=$((removed + 1))
done
for i in $(seq 2 2 60); do
    xt XTLS_HD0="$vol" xtrm -q "/big/${long}_$i"
    [[ $XT_STATUS == 0 ]] || fail "indexed removal ${long}_$i" "$(cat "$XT_OUT")"
    removed=$((removed + 1))
done
e2fsck_clean "indexed directory after removals: e2fsck" "$vol"
assert_eq "indexed directory after removals: still indexed" "1" "$(stat_of "$vol" /big | grep -c 'Flags: 0x81000')"
# debugfs lists a block's first entry even when its inode is 0 (removed).
debugfs -R "ls big" "$vol" 2>/dev/null | grep -oE "[0-9]+ +\([0-9]+\) +(entry|${long})_[0-9]+" |
    awk '$1 != 0 { print $3 }' | sort -u >"$E2E_TMP/left"
assert_eq "indexed directory after removals: the names left" "$((3060 - removed))" "$(wc -l <"$E2E_TMP/left")"
if can_loop_mount; then
    # Every name left is found by the kernel's lookup (through the index),
    # every name removed is not; then the kernel changes the directory.
    loop_mount "$vol" "$E2E_TMP/index.mnt" rw
    missing=0 present=0
    while read -r name; do [[ -e $E2E_TMP/index.mnt/big/$name ]] || missing=$((missing + 1)); done <"$E2E_TMP/left"
    for i in $(seq 3 3 3000); do [[ -e $E2E_TMP/index.mnt/big/entry_$i ]] && present=$((present + 1)); done
    assert_eq "the kernel finds every name left" "0" "$missing"
    assert_eq "the kernel finds no name removed" "0" "$present"
    for i in $(seq 1 100); do : >"$E2E_TMP/index.mnt/big/kernel_$i"; done
    rm -f "$E2E_TMP/index.mnt/big/entry_1" "$E2E_TMP/index.mnt/big/${long}_1"
    loop_umount "$E2E_TMP/index.mnt"
    e2fsck_clean "indexed directory after the kernel's own changes: e2fsck" "$vol"
    xt XTLS_HD0="$vol" xtcat /big/kernel_50
    assert_status "xtcat finds a name the kernel added" 0
else
    skip "the kernel's lookups after removals: loop mounts are refused here"
fi

section "inline directories"
vol=$E2E_TMP/inline.img
new_ext4 "$vol" 8192 -b 1024 -I 256 -O inline_data
debugfs_do "$vol" "mkdir d"
for n in a bb ccc; do put "inline directory, entry $n" "$vol" "$SRC/one" "/d/$n"; done
assert_eq "inline directory: still inline" "1" "$(stat_of "$vol" /d | grep -c 'Flags: 0x10000000')"
put "inline directory without room: moved to a block" "$vol" "$SRC/one" /d/a_longer_name
flags=$(stat_of "$vol" /d | grep -o 'Flags: 0x[0-9a-f]*')
assert_eq "inline directory without room: an extent-mapped block now" "Flags: 0x80000 1024" \
    "$flags $(stat_of "$vol" /d | grep -o 'Size: [0-9]*' | head -n 1 | grep -o '[0-9]*')"
assert_eq "inline directory without room: every name kept" "a a_longer_name bb ccc" \
    "$(debugfs -R 'ls /d' "$vol" 2>/dev/null | tr -s ' ' '\n' | grep -v -e '^$' -e '^[0-9(]' -e '^\.\.*$' | sort | tr '\n' ' ' | sed 's/ $//')"

finish
