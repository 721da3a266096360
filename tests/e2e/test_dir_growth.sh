#!/usr/bin/env bash
# Directories that grow as Linux grows them. An empty directory on a 1 KiB
# block volume is filled by xtput with names of 250 bytes: a block holds
# three of them, so the directory needs its second block after three names
# (it becomes indexed), and past 124 leaves the root is full and the index
# takes a second level; 420 names take it there. Every name is then found
# by the kernel (read-only loop mount), by xtls and by xtcat; half of them
# are removed by xtrm. An inline directory is filled past its inode (it
# moves to a block) and emptied again. e2fsck -fn after every step.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

NAMES=420
dbg() { debugfs -R "$2" "$1" 2>/dev/null; }
name_of() { printf 'n%05d-%0245d' "$1" "$1"; }
dir_flags() { dbg "$1" "stat $2" | grep -o 'Flags: 0x[0-9a-f]*' | awk '{ print $2 }'; }
indexed() { (($(dir_flags "$1" "$2") & 0x1000)) && echo yes || echo no; }
index_levels() { dbg "$1" "htree_dump $2" | awk -F': *' '/Indirect levels/ { print $2; exit }'; }
listed() { dbg "$1" "ls -p $2" | awk -F/ 'NF > 5 && $2 != 0 && $6 != "." && $6 != ".." { print $6 }' | sort; }

: >"$E2E_TMP/empty"
echo "the one file" >"$E2E_TMP/one"

# kernel_finds VOL DIR LIST: every name of LIST is found by the kernel's
# lookup (through the index) and the kernel lists exactly those names.
kernel_finds() {
    local vol=$1 dir=$2 list=$3 missing=0 name
    if ! can_loop_mount; then
        skip "$vol: the kernel's view (no loop mount here)"
        return
    fi
    loop_mount "$vol" "$E2E_TMP/mnt"
    while read -r name; do [[ -e $E2E_TMP/mnt$dir/$name ]] || missing=$((missing + 1)); done <"$list"
    assert_eq "$vol: the kernel finds every name" 0 "$missing"
    assert_eq "$vol: the kernel lists those names" "$(cat "$list")" "$(ls -A "$E2E_TMP/mnt$dir" | sort)"
    loop_umount "$E2E_TMP/mnt"
}

grow() {
    local label=$1 options=$2 vol=$E2E_TMP/$1.img failed=0 i name
    section "$label: $NAMES names of 250 bytes into an empty directory"
    make_volume "$vol" 16384 "$options" "mkdir d"
    : >"$E2E_TMP/expected"
    for ((i = 1; i <= NAMES; i++)); do
        name=$(name_of "$i")
        xt XTLS_HD0="$vol" xtput -q "$E2E_TMP/empty" "/d/$name"
        if [[ $XT_STATUS == 0 ]]; then echo "$name" >>"$E2E_TMP/expected"; else failed=$((failed + 1)); fi
        # The step that makes the directory indexed, checked on its own.
        if ((i == 4)); then
            assert_eq "$label: the fourth name makes the directory indexed" yes "$(indexed "$vol" /d)"
            e2fsck_clean "$label: e2fsck after the directory became indexed" "$vol"
        fi
    done
    assert_eq "$label: every xtput succeeded" 0 "$failed"
    e2fsck_clean "$label: e2fsck after $NAMES names" "$vol"
    assert_eq "$label: still indexed" yes "$(indexed "$vol" /d)"
    assert_eq "$label: the index has two levels" 1 "$(index_levels "$vol" /d)"
    sort -o "$E2E_TMP/expected" "$E2E_TMP/expected"
    assert_eq "$label: debugfs lists every name" "$(cat "$E2E_TMP/expected")" "$(listed "$vol" /d)"
    kernel_finds "$vol" /d "$E2E_TMP/expected"
    xt XTLS_HD0="$vol" xtls /d
    assert_eq "$label: xtls lists every name" "$NAMES" "$(grep -c 'n[0-9]\{5\}-0' "$XT_OUT")"
    local found=0 tried=0
    for ((i = 7; i <= NAMES; i += 23)); do
        tried=$((tried + 1))
        xt XTLS_HD0="$vol" xtcat "/d/$(name_of "$i")"
        [[ $XT_STATUS == 0 ]] && found=$((found + 1))
    done
    assert_eq "$label: xtcat finds the names through the index" "$tried" "$found"

    failed=0
    for ((i = 2; i <= NAMES; i += 2)); do
        name=$(name_of "$i")
        xt XTLS_HD0="$vol" xtrm -q "/d/$name"
        if [[ $XT_STATUS == 0 ]]; then grep -vxF "$name" "$E2E_TMP/expected" >"$E2E_TMP/.e" && mv "$E2E_TMP/.e" "$E2E_TMP/expected"
        else failed=$((failed + 1)); fi
    done
    assert_eq "$label: every xtrm succeeded" 0 "$failed"
    e2fsck_clean "$label: e2fsck after half was removed" "$vol"
    assert_eq "$label: debugfs lists the names left" "$(cat "$E2E_TMP/expected")" "$(listed "$vol" /d)"
    kernel_finds "$vol" /d "$E2E_TMP/expected"
}

grow ext2 "-b 1024 -N 2048"
grow ext4 "-b 1024 -I 256 -N 2048 -O has_journal,extent,huge_file,flex_bg,metadata_csum,64bit,dir_nlink,extra_isize"

section "an inline directory filled past its inode and emptied"
vol=$E2E_TMP/inline.img
make_volume "$vol" 8192 "-b 1024 -I 512 -N 512 -O extent,inline_data,metadata_csum,extra_isize"
debugfs_do "$vol" "mkdir d"
: >"$E2E_TMP/expected"
if can_loop_mount; then
    # The kernel keeps names in the inode's system.data attribute too.
    loop_mount "$vol" "$E2E_TMP/mnt" rw
    for i in 1 2 3 4 5 6; do : >"$E2E_TMP/mnt/d/linux_$i"; echo "linux_$i" >>"$E2E_TMP/expected"; done
    loop_umount "$E2E_TMP/mnt"
    assert_true "inline: the kernel put names into system.data" grep -q 'system.data ([1-9]' <(dbg "$vol" "ea_list /d")
    for i in 6 3; do
        xt XTLS_HD0="$vol" xtrm -q "/d/linux_$i"
        assert_status "inline: xtrm removes linux_$i" 0
        grep -vxF "linux_$i" "$E2E_TMP/expected" >"$E2E_TMP/.e" && mv "$E2E_TMP/.e" "$E2E_TMP/expected"
    done
    e2fsck_clean "inline: e2fsck after names left system.data" "$vol"
    assert_eq "inline: still inline" 0x10000000 "$(dir_flags "$vol" /d)"
fi
failed=0
for i in $(seq 1 40); do
    xt XTLS_HD0="$vol" xtput -q "$E2E_TMP/one" "/d/xt_$i"
    if [[ $XT_STATUS == 0 ]]; then echo "xt_$i" >>"$E2E_TMP/expected"; else failed=$((failed + 1)); fi
done
assert_eq "inline: every xtput succeeded" 0 "$failed"
e2fsck_clean "inline: e2fsck after the directory filled its inode" "$vol"
assert_eq "inline: the directory is an extent-mapped block now" 0x80000 "$(dir_flags "$vol" /d)"
assert_eq "inline: system.data is gone" "" "$(dbg "$vol" "ea_list /d" | grep system.data)"
sort -o "$E2E_TMP/expected" "$E2E_TMP/expected"
assert_eq "inline: debugfs lists every name" "$(cat "$E2E_TMP/expected")" "$(listed "$vol" /d)"
kernel_finds "$vol" /d "$E2E_TMP/expected"
failed=0
while read -r name; do
    xt XTLS_HD0="$vol" xtrm -q "/d/$name"
    [[ $XT_STATUS == 0 ]] || failed=$((failed + 1))
done <"$E2E_TMP/expected"
assert_eq "inline: every xtrm succeeded" 0 "$failed"
e2fsck_clean "inline: e2fsck after the directory was emptied" "$vol"
assert_eq "inline: nothing left" "" "$(listed "$vol" /d)"

finish
