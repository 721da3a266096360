#!/usr/bin/env bash
# xtput on mke2fs-made revision-0 volumes inside hard-disk images: files of
# every size class arrive whole (debugfs cat and stat), with mode, owner,
# group, links and times; directories with and without room; free counts that
# change by exactly what was taken; s_state "not clean"; refusals that leave
# the image byte-identical; a write-protected image; two writers at once.
# e2fsck -fn after every write. Where loop mounts work, the kernel's ext2
# driver reads the files back.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

PART_START=63  # the partition starts on the second track (16 heads, 63 sectors)

# new_disk KIB [DEBUGFS_COMMANDS]: DISK becomes a hard disk holding one Linux
# partition with a fresh revision-0 volume of KIB KiB, filled by debugfs; PART
# names that volume for the e2fsprogs tools.
disk_number=0
new_disk() {
    disk_number=$((disk_number + 1))
    local vol=$E2E_TMP/vol$disk_number.img
    DISK=$E2E_TMP/disk$disk_number.img
    make_volume "$vol" "$1"
    if [[ -n ${2:-} ]]; then
        printf '%s\n' "$2" >"$E2E_TMP/.commands"
        debugfs -w -f "$E2E_TMP/.commands" "$vol" >"$E2E_TMP/.debugfs" 2>&1 ||
            fatal "debugfs: $(cat "$E2E_TMP/.debugfs")"
        if grep -v -e '^debugfs' -e '^Allocated inode: [0-9]*$' "$E2E_TMP/.debugfs" | grep -q .; then
            fatal "debugfs on $vol: $(grep -v -e '^debugfs' -e '^Allocated inode' "$E2E_TMP/.debugfs")"
        fi
    fi
    "$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 16 --sectors 63 --primary "83:auto:${1}K" \
        --fill "1:$vol" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
    rm -f "$vol"
    PART=$(in_disk "$DISK" $PART_START)
}

dbg() { debugfs -R "$1" "$PART" 2>/dev/null; }
# stat_of PATH FIELD: a number of debugfs stat (Mode in octal, User, Group,
# Links, Size, Blockcount).
stat_of() { dbg "stat $1" | grep -o "$2: *[0-9]*" | head -n 1 | grep -o '[0-9]*$'; }
# time_of PATH atime|mtime|ctime: seconds since 1970.
time_of() { printf '%d' "$(dbg "stat $1" | grep -o "$2: 0x[0-9a-f]*" | head -n 1 | cut -d' ' -f2)"; }
# Free counts: the superblock's blocks and inodes, then each group's pair.
counts() {
    dumpe2fs "$PART" 2>/dev/null | awk '
        /^Free blocks:/ { b = $3 } /^Free inodes:/ { i = $3 }
        / free blocks, .* free inodes/ { g = g " " $1 "/" $4 }
        END { print b, i g }'
}
# Sum of the groups' free blocks.
group_blocks() { counts | tr ' ' '\n' | tail -n +3 | cut -d/ -f1 | paste -sd+ | bc; }
s_state() { dumpe2fs -h "$PART" 2>/dev/null | awk -F': *' '/^Filesystem state:/ { print $2 }'; }
host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }
# A name of N copies of a letter.
long_name() { printf "%${2}s" '' | tr ' ' "$1"; }

put() { xt XTLS_HD0="$DISK" xtput -q "$@"; }

# check_file DESC HOSTFILE LINUXPATH: the contents as debugfs reads them.
check_file() {
    debugfs_cat "$PART" "$3" >"$E2E_TMP/.cat"
    assert_file_eq "$1: contents" "$2" "$E2E_TMP/.cat"
}

# --------------------------------------------------------------- sizes

section "xtput: files of every size class"
# size, i_blocks: direct blocks only; the single indirect block before the
# 13th block; the double indirect block and its first map block before the
# 269th; a file of 40 MiB across several groups.
while read -r size i_blocks kib; do
    new_disk "$kib" "mkdir d"
    src=$(host_file "src$size" "$size")
    before_blocks=$(counts | cut -d' ' -f1)
    before_inodes=$(counts | cut -d' ' -f2)
    before_groups=$(group_blocks)
    start=$(date +%s)
    put "$src" /d/new
    end=$(date +%s)
    assert_run "$size bytes: written" 0 ""
    check_file "$size bytes" "$src" /d/new
    assert_eq "$size bytes: size" "$size" "$(stat_of /d/new Size)"
    assert_eq "$size bytes: i_blocks" "$i_blocks" "$(stat_of /d/new Blockcount)"
    assert_eq "$size bytes: mode 0644, regular" "0644" "$(stat_of /d/new Mode)"
    assert_true "$size bytes: a regular file" bash -c "debugfs -R 'stat /d/new' '$PART' 2>/dev/null | grep -q 'Type: regular'"
    assert_eq "$size bytes: owner, group, links" "0 0 1" \
        "$(stat_of /d/new User) $(stat_of /d/new Group) $(stat_of /d/new Links)"
    for t in atime mtime ctime; do
        v=$(time_of /d/new $t)
        if ((v >= start && v <= end)); then pass "$size bytes: $t is the time of the copy"; else
            fail "$size bytes: $t is the time of the copy" "$t $v not in $start..$end"; fi
    done
    taken=$((i_blocks / 2))
    assert_eq "$size bytes: superblock free blocks" "$((before_blocks - taken))" "$(counts | cut -d' ' -f1)"
    assert_eq "$size bytes: superblock free inodes" "$((before_inodes - 1))" "$(counts | cut -d' ' -f2)"
    assert_eq "$size bytes: group free blocks" "$((before_groups - taken))" "$(group_blocks)"
    assert_eq "$size bytes: s_state" "not clean" "$(s_state)"
    e2fsck_clean "$size bytes: e2fsck" "$PART"
done <<'EOF'
0 0 2048
12288 24 2048
12289 28 2048
274433 544 2048
41943040 82242 49152
EOF

section "xtput: options"
new_disk 2048 "mkdir d"
src=$(host_file small 100)
put -f644 -u1000 -g100 "$src" /d/a
assert_run "-f644 -u1000 -g100" 0 ""
assert_eq "mode 0644" "0644" "$(stat_of /d/a Mode)"
assert_eq "owner 1000, group 100" "1000 100" "$(stat_of /d/a User) $(stat_of /d/a Group)"
put "$src" /d/b -f4755
assert_run "-f4755 behind the names" 0 ""
assert_eq "mode 04755" "04755" "$(stat_of /d/b Mode)"
put "$src" /top
assert_run "a file in the root directory" 0 ""
check_file "root directory" "$src" /top
e2fsck_clean "options: e2fsck" "$PART"

# -------------------------------------------------------------- directories

section "xtput: directories with little room and none"
# Three entries of 248 bytes leave the last entry (a 200-character name, 208
# bytes) 256 bytes: room for a short name behind it.
a=$(long_name a 240) b=$(long_name b 240) c=$(long_name c 240)
new_disk 2048 "mkdir d
cd d
write /dev/null $a
write /dev/null $b
write /dev/null $c
write /dev/null $(long_name x 200)"
src=$(host_file dirsrc 3000)
before=$(counts | cut -d' ' -f1)
put "$src" /d/new
assert_run "almost full directory: written" 0 ""
assert_eq "almost full directory: still one block" "1024" "$(stat_of /d Size)"
assert_eq "almost full directory: only the file's blocks taken" "$((before - 3))" "$(counts | cut -d' ' -f1)"
check_file "almost full directory" "$src" /d/new
e2fsck_clean "almost full directory: e2fsck" "$PART"

# The same with a 232-character last name: its entry keeps 244 bytes, and
# 244 + 12 fills the 256 exactly, which is passed over: the directory grows.
new_disk 2048 "mkdir d
cd d
write /dev/null $a
write /dev/null $b
write /dev/null $c
write /dev/null $(long_name z 232)"
before=$(counts | cut -d' ' -f1)
put "$src" /d/new
assert_run "full directory: written" 0 ""
assert_eq "full directory: a second block" "2048" "$(stat_of /d Size)"
assert_eq "full directory: i_blocks" "4" "$(stat_of /d Blockcount)"
assert_eq "full directory: the file's blocks and one more" "$((before - 4))" "$(counts | cut -d' ' -f1)"
check_file "full directory" "$src" /d/new
assert_eq "full directory: every entry listed" "7" "$(dbg 'ls -p /d' | grep -c '^/[1-9]')"
e2fsck_clean "full directory: e2fsck" "$PART"
put "$src" /d/second
assert_run "full directory: a second entry goes into the new block" 0 ""
assert_eq "full directory: still two blocks" "2048" "$(stat_of /d Size)"
e2fsck_clean "full directory, second file: e2fsck" "$PART"

# ------------------------------------------------------------------ refusals

section "xtput: refusals leave the image as it was"
new_disk 1024 "mkdir d
write /dev/null d/f
symlink d/ln /d/missing"
small=$(host_file small2 10)
big=$(host_file big 2000000)
# 2 GiB (sparse): e2fsck wants the large_file feature for such a file, which a
# revision-0 volume cannot carry.
huge=$E2E_TMP/huge
truncate -s 2G "$huge"
# A source named f: a copy onto /d/ would be /d/f.
named_f=$E2E_TMP/named/f
mkdir -p "$E2E_TMP/named" && cp "$small" "$named_f"
sum=$(image_sum "$DISK")
while IFS='|' read -r desc want args; do
    args=${args//SMALL/$small}
    args=${args//BIG/$big}
    args=${args//HUGE/$huge}
    args=${args//NAMED_F/$named_f}
    # shellcheck disable=SC2086 # the arguments are words on purpose
    put $args
    want=$(printf '%b.' "${want//HUGE/$huge}")  # the dot keeps a final line feed
    assert_run "$desc" 255 "${want%.}"
    image_unchanged "$desc: image unchanged" "$DISK" "$sum"
done <<'EOF'
existing file|Linux-file '/d/f' exists - can't overwrite - please delete first\n|SMALL /d/f
existing symbolic link|Linux-file '/d/ln' exists - can't overwrite - please delete first\n|SMALL /d/ln
existing name in the directory named|Linux-file '/d/f' exists - can't overwrite - please delete first\n|NAMED_F /d/
missing directory|Can't find 'nodir'.\nInvalid Linux path! XTPUT can only copy files to existing directories\n|SMALL /nodir/x
missing DOS file|Can't open DOS-file '/nonexistent/file'|/nonexistent/file /d/x
file larger than the free space|Disk full no more blocks free - could not completely copy file\n|BIG /d/x
file of 2 GiB without large_file|DOS-file 'HUGE' is too big for this Linux volume\n|HUGE /d/x
bad -f|\nAccess rights must be between 1 and three octal digits\n|-f12345 SMALL /d/x
bad -u|\nThe user ID given with '-u' must be a number from 0 to 65535\n|-u70000 SMALL /d/x
EOF
e2fsck_clean "after the refusals: e2fsck" "$PART"

section "xtput: a write-protected image"
new_disk 1024 "mkdir d"
sum=$(image_sum "$DISK")
protected=
if [[ $(id -u) != 0 ]]; then
    chmod a-w "$DISK" && protected=$DISK
elif mkdir -p "$E2E_TMP/ro" && mount --bind "$E2E_TMP" "$E2E_TMP/ro" 2>/dev/null; then
    E2E_MOUNTS+=("$E2E_TMP/ro")
    if mount -o remount,ro,bind "$E2E_TMP/ro" 2>/dev/null; then
        protected=$E2E_TMP/ro/$(basename "$DISK")
    fi
fi
if [[ -n $protected ]]; then
    xt XTLS_HD0="$protected" xtput -q "$small" /d/new
    assert_run "write-protected: message and 255" 255 \
        $'Write Error 3h in Write Disk - Disk is write protected !\nXtput does not work in a DOS box under Windows 9x\n'
    image_unchanged "write-protected: image unchanged" "$DISK" "$sum"
    [[ $(id -u) != 0 ]] && chmod u+w "$DISK"
else
    skip "write-protected image: no read-only bind mount here and root ignores file modes"
fi

# -------------------------------------------------------------- concurrency

section "xtput: two writers at once"
new_disk 8192 "mkdir d"
one=$(host_file one 300000) two=$(host_file two 500000)
XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtput" -q "$one" /d/one >"$E2E_TMP/.one" 2>/dev/null </dev/null &
p1=$!
XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtput" -q "$two" /d/two >"$E2E_TMP/.two" 2>/dev/null </dev/null &
p2=$!
wait $p1
s1=$?
wait $p2
s2=$?
assert_eq "two writers: both succeed" "0 0" "$s1 $s2"
assert_eq "two writers: nothing printed" "" "$(cat "$E2E_TMP/.one" "$E2E_TMP/.two")"
check_file "two writers: first" "$one" /d/one
check_file "two writers: second" "$two" /d/two
e2fsck_clean "two writers: e2fsck" "$PART"

# ---------------------------------------------------------- kernel read-back

section "xtput: the kernel's ext2 driver reads the files"
if can_loop_mount; then
    new_disk 8192 "mkdir d"
    mid=$(host_file mid 300000)
    put "$mid" /d/mid
    put "$small" /d/small
    mnt=$E2E_TMP/mnt
    loop_mount "$DISK" "$mnt" "ro,offset=$((PART_START * 512))"
    assert_file_eq "kernel: 300,000 bytes" "$mid" "$mnt/d/mid"
    assert_file_eq "kernel: 10 bytes" "$small" "$mnt/d/small"
    loop_umount "$mnt"
else
    skip "kernel read-back: loop mounts are not available here"
fi

finish
