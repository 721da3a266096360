#!/usr/bin/env bash
# xtmod and xtrm on mke2fs-made revision-0 volumes inside a hard-disk image:
# modes, owners, wildcards, deletes of every kind of file with exact free
# counts, hard links, refusals that leave the image as it was, and the write
# confirmation (xtrm asks unless -q, xtmod never). e2fsck -fn after every
# command that changed something.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

confirm=$'\nXTPUT is experimental. It may destroy your files or even your disk!\n'
confirm+=$'USE AT YOUR OWN RISK! XTPUT will set your filesystem to \'not clear\'\n'
confirm+=$'On most installations, this will cause an automatic run of fsck when\n'
confirm+=$'you boot up Linux. If not, run fsck (e2fsck) manually!\n\n'
confirm+='Do you really want to continue [Y/N] ?  '
yes_answer="$confirm"$'\n'  # the confirmation, answered with y

PART_START=63  # the partition starts on the second track (16 heads, 63 sectors)

# new_disk KIB [DEBUGFS_COMMANDS]: DISK becomes a hard disk holding one Linux
# partition with a fresh revision-0 volume of KIB KiB, filled by debugfs; PART
# names that volume for the e2fsprogs tools.
disk_number=0
new_disk() {
    disk_number=$((disk_number + 1))
    local vol=$E2E_TMP/vol$disk_number.img
    DISK=$E2E_TMP/disk$disk_number.img
    make_volume "$vol" "$1" "" "${2:-}"
    "$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 16 --sectors 63 --primary "83:auto:${1}K" \
        --fill "1:$vol" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
    rm -f "$vol"
    PART=$(in_disk "$DISK" $PART_START)
}


dbg() { debugfs -R "$1" "$PART" 2>/dev/null; }
# stat_of PATH FIELD: Mode (octal text), User, Group, Links of debugfs stat.
stat_of() { dbg "stat $1" | grep -o "$2: *[0-9]*" | head -n 1 | grep -o '[0-9]*$'; }
exists() { ! debugfs -R "stat $1" "$PART" 2>&1 | grep -q 'File not found'; }
# Free counts: the superblock's blocks and inodes, then each group's pair.
counts() {
    dumpe2fs "$1" 2>/dev/null | awk '
        /^Free blocks:/ { b = $3 } /^Free inodes:/ { i = $3 }
        / free blocks, .* free inodes/ { g = g " " $1 "/" $4 }
        END { print b, i g }'
}
s_state() { dumpe2fs -h "$PART" 2>/dev/null | awk -F': *' '/^Filesystem state:/ { print $2 }'; }
host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }

# ------------------------------------------------------------------ change

section "xtmod: mode, owner and group"
new_disk 4096 "mkdir d
write /dev/null f
write /dev/null g
mknod cdev c 1 3
sif f uid 1000
sif f gid 100"
before=$(counts "$PART")
expect_run "xtmod -f755 on a directory" 0 "" XTLS_HD0="$DISK" xtmod -f755 /d
assert_eq "directory: permission bits 0755" "0755" "$(stat_of /d Mode)"
assert_true "directory keeps its type" bash -c "debugfs -R 'stat /d' '$PART' 2>/dev/null | grep -q 'Type: directory'"
e2fsck_clean "clean after -f755 /d" "$PART"
expect_run "xtmod -f644" 0 "" XTLS_HD0="$DISK" xtmod -f644 /f
assert_eq "f: 0644" "0644" "$(stat_of /f Mode)"
assert_eq "f: owner unchanged" "1000" "$(stat_of /f User)"
expect_run "xtmod -f4755 -u12 -g34" 0 "" XTLS_HD0="$DISK" xtmod -f4755 -u12 -g34 /g
assert_eq "g: set-user-ID and 0755" "04755" "$(stat_of /g Mode)"
assert_eq "g: owner" "12" "$(stat_of /g User)"
assert_eq "g: group" "34" "$(stat_of /g Group)"
expect_run "options behind the path" 0 "" XTLS_HD0="$DISK" xtmod /f -g7 -u65535
assert_eq "f: group 7" "7" "$(stat_of /f Group)"
assert_eq "f: owner 65535" "65535" "$(stat_of /f User)"
expect_run "a device" 0 "" XTLS_HD0="$DISK" xtmod -f600 /cdev
assert_eq "cdev: 0600" "0600" "$(stat_of /cdev Mode)"
assert_true "cdev stays a character device" bash -c "debugfs -R 'stat /cdev' '$PART' 2>/dev/null | grep -q 'Type: character special'"
assert_eq "inodes only: free counts unchanged" "$before" "$(counts "$PART")"
assert_eq "inodes only: the volume stays clean" "clean" "$(s_state)"
e2fsck_clean "clean after the changes" "$PART"

section "xtmod: wildcards, no options, refusals"
new_disk 4096 "mkdir w
cd w
write /dev/null a.txt
write /dev/null b.txt
write /dev/null c.dat
mkdir sub"
root_mode=$(stat_of / Mode)
w_mode=$(stat_of /w Mode)
expect_run "xtmod -f600 /w/*" 0 "" XTLS_HD0="$DISK" xtmod -f600 '/w/*'
for name in a.txt b.txt c.dat sub; do
    assert_eq "/w/$name changed" "0600" "$(stat_of "/w/$name" Mode)"
done
assert_eq "'.' not taken: /w unchanged" "$w_mode" "$(stat_of /w Mode)"
assert_eq "'..' not taken: / unchanged" "$root_mode" "$(stat_of / Mode)"
e2fsck_clean "clean after the wildcard change" "$PART"
expect_run "xtmod -u9 /w/*.txt" 0 "" XTLS_HD0="$DISK" xtmod -u9 '/w/*.txt'
assert_eq "a.txt owner 9" "9" "$(stat_of /w/a.txt User)"
assert_eq "c.dat owner unchanged" "0" "$(stat_of /w/c.dat User)"

sum=$(image_sum "$DISK")
expect_run "xtmod without options is refused" 255 $'nothing to change: give -f, -u or -g\n' XTLS_HD0="$DISK" xtmod /w/a.txt
image_unchanged "without options nothing is written" "$DISK" "$sum"
access_msg=$'\nAccess rights must be between 1 and three octal digits\n'
expect_run "-f12345 refused" 255 "$access_msg" XTLS_HD0="$DISK" xtmod -f12345 /w/a.txt
expect_run "-f8 refused" 255 "$access_msg" XTLS_HD0="$DISK" xtmod -f8 '/w/*'
expect_run "-f without digits refused" 255 "$access_msg" XTLS_HD0="$DISK" xtmod -f /w/a.txt
xt XTLS_HD0="$DISK" xtmod -f644 -u70000 /w/a.txt
assert_status "-u70000 refused" 255
assert_true "the message names -u" grep -q -- "'-u'" "$XT_OUT"
xt XTLS_HD0="$DISK" xtmod -g-1 /w/a.txt
assert_status "-g-1 refused" 255
image_unchanged "refused options leave the image as it was" "$DISK" "$sum"
expect_run "xtmod never asks, even without -q" 0 "" XTLS_HD0="$DISK" xtmod -f640 /w/b.txt
assert_eq "b.txt 0640" "0640" "$(stat_of /w/b.txt Mode)"

# ------------------------------------------------------------------ delete

section "xtrm: files of every size and kind"
commands="write /dev/null empty
write $(host_file thirteen $((13 * 1024))) thirteen
write $(host_file double $((300 * 1024))) double
mknod bdev b 3 1
mknod pipe p
symlink fast /thirteen
symlink slow /$(printf 'x%.0s' {1..80})
write $(host_file keep 5000) keep"
new_disk 8192 "$commands"
# name, blocks freed (data and map blocks)
while read -r name freed; do
    before=$(counts "$PART")
    read -r b0 i0 _ <<<"$before"
    cp "$DISK" "$E2E_TMP/oracle.img"
    debugfs -w -R "rm /$name" "$(in_disk "$E2E_TMP/oracle.img" $PART_START)" >/dev/null 2>&1
    XT_STDIN=$'y\n' expect_run "xtrm /$name (answered y)" 0 "Delete 1 file: /$name"$'\n'"$yes_answer" \
        XTLS_HD0="$DISK" xtrm "/$name"
    after=$(counts "$PART")
    read -r b1 i1 _ <<<"$after"
    assert_eq "/$name: $freed blocks and one inode freed" "$((b0 + freed)) $((i0 + 1))" "$b1 $i1"
    assert_eq "/$name: the same counts as debugfs rm" "$(counts "$(in_disk "$E2E_TMP/oracle.img" $PART_START)")" "$after"
    assert_eq "/$name: not clean" "not clean" "$(s_state)"
    if exists "/$name"; then fail "/$name is gone"; else pass "/$name is gone"; fi
    e2fsck_clean "clean after xtrm /$name" "$PART"
done <<'EOF'
empty 0
thirteen 14
double 303
bdev 0
pipe 0
fast 0
slow 1
EOF
assert_eq "the other file still reads" "5000" "$(dbg "cat /keep" | wc -c)"

section "xtrm: a hard link, a later directory block, a wildcard"
data=$(host_file linked $((20 * 1024)))
commands="write $data file
mkdir d
ln file d/other
sif file links_count 2
mkdir big
cd big"
for k in $(seq -f '%03g' 0 199); do commands+=$'\n'"write /dev/null f$k"; done
commands+=$'\n'"cd /
mkdir w
write /dev/null w/a.txt
write /dev/null w/b.txt"
new_disk 4096 "$commands"
before=$(counts "$PART")
expect_run "xtrm -q on a name of a hard-linked file" 0 "" XTLS_HD0="$DISK" xtrm -q /file
assert_eq "nothing freed while another name remains" "$before" "$(counts "$PART")"
assert_eq "one link left" "1" "$(stat_of /d/other Links)"
debugfs_cat "$PART" /d/other >"$E2E_TMP/other.out"
assert_file_eq "the other name still reads the file" "$data" "$E2E_TMP/other.out"
e2fsck_clean "clean after removing one name" "$PART"
read -r b0 _ <<<"$before"
expect_run "xtrm -q on the last name" 0 "" XTLS_HD0="$DISK" xtrm -q /d/other
read -r b1 _ <<<"$(counts "$PART")"
assert_eq "the last name frees 20 data blocks and 1 map block" "$((b0 + 21))" "$b1"
e2fsck_clean "clean after removing the last name" "$PART"
# /big holds f000 to f199 in 12-byte entries, 85 to a block: f083 begins the
# second block, f168 the third.
for name in f083 f168; do
    expect_run "xtrm /big/$name, the first entry of a later block" 0 "" XTLS_HD0="$DISK" xtrm -q "/big/$name"
    e2fsck_clean "clean after xtrm /big/$name" "$PART"
done
# (debugfs lists the freed first entries of blocks too, with inode 0.)
assert_eq "the rest of /big is there" "198" "$(dbg "ls -p /big" | grep -c '^/[1-9][0-9]*/.*/f[0-9][0-9][0-9]/')"
expect_run "xtrm /w/*.txt deletes every match" 0 "" XTLS_HD0="$DISK" xtrm -q '/w/*.txt'
if exists /w/a.txt; then fail "a.txt deleted"; else pass "a.txt deleted"; fi
if exists /w/b.txt; then fail "b.txt deleted"; else pass "b.txt deleted"; fi
e2fsck_clean "clean after the wildcard delete" "$PART"

section "xtrm: refusals leave the image as it was"
new_disk 4096 "mkdir d
write $(host_file f 4096) f
write $(host_file bad $((20 * 1024))) bad
sif bad block[IND] 9999999"
sum=$(image_sum "$DISK")
XT_STDIN=$'n\n' expect_run "answer n" 255 "Delete 1 file: /f"$'\n'"$confirm" XTLS_HD0="$DISK" xtrm /f
expect_run "a directory" 255 $'Cannot delete directory d\n' XTLS_HD0="$DISK" xtrm -q /d
expect_run "a missing name" 255 $'Can\'t find \'nope\'.\nLinux Path Invalid\n' XTLS_HD0="$DISK" xtrm -q /nope
xt XTLS_HD0="$DISK" xtrm -q /d/
assert_status "a path ending in /" 255
xt XTLS_HD0="$DISK" xtrm -q /bad
assert_status "a map naming a block outside the volume" 255
image_unchanged "every refusal left the image byte-identical" "$DISK" "$sum"

section "xtrm: a 40 MiB file"
new_disk 51200 "write $(host_file large $((40 * 1024 * 1024))) large
write $(host_file after 3000) after"
rm -f "$E2E_TMP/large"
cp "$DISK" "$E2E_TMP/oracle.img"
debugfs -w -R "rm /large" "$(in_disk "$E2E_TMP/oracle.img" $PART_START)" >/dev/null 2>&1
read -r b0 i0 _ <<<"$(counts "$PART")"
expect_run "xtrm -q /large" 0 "" XTLS_HD0="$DISK" xtrm -q /large
after=$(counts "$PART")
read -r b1 i1 _ <<<"$after"
# 40960 data blocks, the single and double indirect blocks, and 159 map
# blocks below the double indirect one.
assert_eq "40 MiB: 41121 blocks and one inode freed" "$((b0 + 41121)) $((i0 + 1))" "$b1 $i1"
assert_eq "40 MiB: every group's counts as debugfs rm leaves them" \
    "$(counts "$(in_disk "$E2E_TMP/oracle.img" $PART_START)")" "$after"
e2fsck_clean "clean after deleting 40 MiB" "$PART"
assert_eq "the file behind it still reads" "3000" "$(dbg "cat /after" | wc -c)"
rm -f "$E2E_TMP/oracle.img"

finish
