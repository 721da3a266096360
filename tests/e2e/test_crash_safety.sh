#!/usr/bin/env bash
# xtput and xtrm killed with SIGKILL at every write they make to a hard-disk
# image. strace kills the command on entry to its Nth pwrite64, so the first
# N-1 writes are on the image and nothing else: each run is exact and
# repeatable. After each kill `e2fsck -fn` may report nothing but space to
# reclaim: free counts, blocks or inodes marked in use that nothing owns
# ("-" bitmap differences), a file that no entry names, a links count above
# the entries; never an entry naming an unused inode, a block owned twice,
# a block in use but marked free. Then `e2fsck -fy` repairs it (exit 0 or 1),
# a second `e2fsck -fn` finds nothing left, and every file that existed
# before the command reads back byte-identical. The file being copied in is
# either absent or whole; the file being deleted is either whole or gone.
# The closing lines give the kill points tried and the files lost.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

STRACE=$(command -v strace) || skip_all "strace is not installed"
"$STRACE" -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=1 true >/dev/null 2>&1 ||
    skip_all "strace cannot trace or inject here (ptrace not permitted?)"
# LeakSanitizer does not run under ptrace; a leak check belongs to other tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

PART_START=63  # the partition starts on the second track (16 heads, 63 sectors)

# new_base KIB MKE2FS_OPTIONS DEBUGFS_COMMANDS: BASE becomes a hard disk
# holding one Linux partition with that volume (or, with DISKETTE=1, a
# diskette image of that volume).
DISKETTE=0
base_number=0
new_base() {
    base_number=$((base_number + 1))
    local vol=$E2E_TMP/vol$base_number.img
    BASE=$E2E_TMP/base$base_number.img
    make_volume "$vol" "$1" "$2"
    if [[ -n $3 ]]; then
        printf '%s\n' "$3" >"$E2E_TMP/.commands"
        debugfs -w -f "$E2E_TMP/.commands" "$vol" >"$E2E_TMP/.debugfs" 2>&1 ||
            fatal "debugfs: $(cat "$E2E_TMP/.debugfs")"
        if grep -v -e '^debugfs' -e '^Allocated inode: [0-9]*$' "$E2E_TMP/.debugfs" | grep -q .; then
            fatal "debugfs on $vol: $(grep -v -e '^debugfs' -e '^Allocated inode' "$E2E_TMP/.debugfs")"
        fi
    fi
    if ((DISKETTE)); then
        mv "$vol" "$BASE"
    else
        "$XTLS_BIN_DIR/mkdisk" "$BASE" --heads 16 --sectors 63 --primary "83:auto:${1}K" \
            --fill "1:$vol" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
        rm -f "$vol"
    fi
    e2fsck -fn "$(base_part "$BASE")" >/dev/null 2>&1 || fatal "base image $BASE is not clean"
}

# The volume inside an image, for the e2fsprogs tools.
base_part() { if ((DISKETTE)); then echo "$1"; else in_disk "$1" $PART_START; fi; }
# The drive variables that serve an image to the program.
drive_env() { if ((DISKETTE)); then echo "XTLS_FD0=$1 XTDISK=/dev/fd0"; else echo "XTLS_HD0=$1"; fi; }

host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }
long_name() { printf "%${2}s" '' | tr ' ' "$1"; }

# The files that exist before the command: "LINUXPATH HOSTFILE" lines.
KEEP=()
keep() { KEEP+=("$1 $2"); }

same_contents() { debugfs_cat "$1" "$2" | cmp -s - "$3"; }
present() { ! debugfs -R "stat $2" "$1" 2>&1 | grep -q 'File not found'; }

# A volume whose journal holds a committed change (ext3, ext4) is replayed
# first, as Linux does when it mounts it; e2fsck replays only a bare
# volume, not one reached through an offset.
replay_journal() {
    local image=$1 part=$2 bare=$E2E_TMP/.bare.img
    dumpe2fs -h "$part" 2>/dev/null | grep -q needs_recovery || return 0
    if ((DISKETTE)); then
        e2fsck -E journal_only -y "$image" >/dev/null 2>&1
        return
    fi
    dd if="$image" of="$bare" bs=512 skip=$PART_START status=none
    e2fsck -E journal_only -y "$bare" >/dev/null 2>&1
    dd if="$bare" of="$image" bs=512 seek=$PART_START conv=notrunc,sparse status=none
    rm -f "$bare"
}

TOTAL_POINTS=0
TOTAL_LOST=0

# sweep LABEL put|rm LINUXPATH [SOURCE] [OTHERNAME]: runs the command on a
# copy of BASE once under strace to count its writes, then once for every
# kill point N (killed on entry to write N) on a fresh copy; checks the
# repaired volume each time. For rm, OTHERNAME is a second name of the file
# deleted: it must read back whole whatever happens.
sweep() {
    local label=$1 kind=$2 path=$3 source=${4:-} other=${5:-}
    local image=$E2E_TMP/run.img part trace=$E2E_TMP/.trace
    local argv
    if [[ $kind == put ]]; then argv=("$XTLS_BIN_DIR/xtput" -q "$source" "$path"); else argv=("$XTLS_BIN_DIR/xtrm" -q "$path"); fi
    local victim_copy=$E2E_TMP/.victim
    local drive
    read -r -a drive <<<"$(drive_env "$image")"
    part=$(base_part "$image")

    section "$label"
    cp --sparse=always "$BASE" "$image"
    [[ $kind == rm ]] && debugfs_cat "$part" "$path" >"$victim_copy"
    xt "${drive[@]}" "$STRACE" -qq -o "$trace" -e trace=pwrite64 "${argv[@]}"
    if [[ $XT_STATUS != 0 ]] && grep -q '^Writing refused' "$XT_OUT"; then
        skip "$label: $(head -n 1 "$XT_OUT")"
        return
    fi
    assert_run "$label: the whole run" 0 ""
    local writes
    writes=$(grep -c 'pwrite64(' "$trace")
    ((writes > 0)) || { fail "$label: no writes seen"; return; }

    local n fsck_status lost=0 whole=0 absent=0 bad=0 entry file host
    for ((n = 1; n <= writes; n++)); do
        cp --sparse=always "$BASE" "$image"
        xt "${drive[@]}" "$STRACE" -qq -o /dev/null -e trace=pwrite64 \
            -e inject=pwrite64:signal=SIGKILL:when=$n "${argv[@]}" 2>/dev/null  # no "Killed" notice
        if [[ $XT_STATUS != 137 ]]; then
            fail "$label: kill point $n: status $XT_STATUS, not killed"
            bad=$((bad + 1))
            continue
        fi
        replay_journal "$image" "$part"
        e2fsck -fn "$part" >"$E2E_TMP/.fsckn" 2>&1
        if ! only_reclaimable "$E2E_TMP/.fsckn"; then
            fail "$label: kill point $n: e2fsck -fn finds more than space to reclaim" \
                "$(grep -v -e '^Pass' -e '^e2fsck' "$E2E_TMP/.fsckn" | head -n 10)"
            bad=$((bad + 1))
        fi
        e2fsck -fy "$part" >"$E2E_TMP/.fsck" 2>&1
        fsck_status=$?
        if ((fsck_status > 1)); then
            fail "$label: kill point $n: e2fsck -fy exit $fsck_status" "$(tail -n 5 "$E2E_TMP/.fsck")"
            bad=$((bad + 1))
        elif ! e2fsck -fn "$part" >"$E2E_TMP/.fsck2" 2>&1; then
            fail "$label: kill point $n: e2fsck -fn after the repair" "$(head -n 10 "$E2E_TMP/.fsck2")"
            bad=$((bad + 1))
        fi
        for entry in "${KEEP[@]}"; do
            file=${entry%% *} host=${entry#* }
            if ! same_contents "$part" "$file" "$host"; then
                fail "$label: kill point $n: $file lost or changed" "$(grep -v '^Pass\|^e2fsck' "$E2E_TMP/.fsck" | head -n 8)"
                lost=$((lost + 1))
            fi
        done
        # The command's own file: never a torn one.
        local expect=$source
        [[ $kind == rm ]] && expect=$victim_copy
        if ! present "$part" "$path"; then
            absent=$((absent + 1))
        elif same_contents "$part" "$path" "$expect"; then
            whole=$((whole + 1))
        else
            fail "$label: kill point $n: $path is there but not whole"
            bad=$((bad + 1))
        fi
        if [[ -n $other ]] && ! same_contents "$part" "$other" "$victim_copy"; then
            fail "$label: kill point $n: the other name $other lost its file"
            lost=$((lost + 1))
        fi
    done
    TOTAL_POINTS=$((TOTAL_POINTS + writes))
    TOTAL_LOST=$((TOTAL_LOST + lost))
    echo "     $label: $writes kill points, $lost files lost, $path whole $whole / absent $absent"
    if ((lost == 0 && bad == 0)); then
        pass "$label: every kill point repaired, nothing lost ($writes points)"
    fi
}

a=$(host_file a 5000)
b=$(host_file b 13312)
c=$(host_file c 300000)
big=$(host_file big 7500000)
new=$(host_file new 1500000)
small_new=$(host_file small_new 20000)

# ------------------------------------------------ xtput across two groups

# 16 MiB, two groups of 8192 blocks: a 7.5 MB file fills most of group 0;
# the new file takes the rest of group 0 and goes on into group 1.
KEEP=()
new_base 16384 "" "mkdir d
write $a a
write $b d/b
write $c d/c
write $big big
write /dev/null d/empty"
keep /a "$a"
keep /d/b "$b"
keep /d/c "$c"
keep /big "$big"
keep /d/empty /dev/null
group0_free=$(dumpe2fs "$(in_disk "$BASE" $PART_START)" 2>/dev/null | grep -m 1 -o '^ *[0-9]* free blocks' | grep -o '[0-9]*')
((group0_free > 0 && group0_free < 1000)) || fatal "group 0 has $group0_free free blocks"
across=$(host_file across $(((group0_free + 100) * 1024)))
sweep "xtput of $((group0_free + 100)) KiB from group 0 into group 1" put /d/new "$across"

# ----------------------------------------- xtput into a full directory

# Four names fill the directory's only block: the copy gives it a new one
# (on this dir_index volume it becomes indexed: the root and two leaves go
# to new blocks, which one inode write makes the directory).
KEEP=()
new_base 2048 "" "mkdir d
write $a d/$(long_name a 241)
write $b d/$(long_name b 241)
write /dev/null d/$(long_name c 241)
write $c d/$(long_name z 232)
write $a a"
keep "/d/$(long_name a 241)" "$a"
keep "/d/$(long_name b 241)" "$b"
keep "/d/$(long_name z 232)" "$c"
keep /a "$a"
size=$(debugfs -R "stat /d" "$(in_disk "$BASE" $PART_START)" 2>/dev/null | grep -o 'Size: [0-9]*' | head -n 1)
[[ $size == "Size: 1024" ]] || fatal "the full directory fixture has $size"
sweep "xtput into a full directory" put /d/new "$small_new"

# ------------------------------------------------- xtput on a diskette

# Block by block: every data block is a write of its own.
KEEP=()
DISKETTE=1
new_base 1440 "" "mkdir d
write $a d/a
write $b b"
keep /d/a "$a"
keep /b "$b"
forty=$(host_file forty 40000)
sweep "xtput of 40 blocks on a diskette" put /d/new "$forty"
DISKETTE=0

# ---------------------------------------------------------------- xtrm

# The 7.5 MB file lies behind 1.8 MB of others: it spans both groups.
KEEP=()
new_base 16384 "" "mkdir d
write $a a
write $b d/b
write $c d/c
write $new d/new
write $big d/big"
keep /a "$a"
keep /d/b "$b"
keep /d/new "$new"
sweep "xtrm a 300 KB file (double indirect)" rm /d/c
KEEP=()
keep /a "$a"
keep /d/b "$b"
keep /d/c "$c"
keep /d/new "$new"
sweep "xtrm a 7.5 MB file reaching into group 1" rm /d/big

KEEP=()
new_base 2048 "" "mkdir d
write $a a
write $c d/c
ln d/c d/other
sif d/c links_count 2"
keep /a "$a"
sweep "xtrm one of two names" rm /d/c "" /d/other

# ---------------------------------------------------------------- ext4

# ext4 on 1 KiB blocks, today's (checksums on everything, flex_bg, 64-byte
# descriptors) and the older kind (crc16 descriptors, uninitialised
# groups). The file deleted has a leaf block in its extent tree (every
# other block of its first 60 punched out) and an attribute block. Both
# have a journal: each kill point is replayed before the checks.
ext4_features="has_journal,extent,huge_file,flex_bg,64bit,dir_nlink,extra_isize"
commands="mkdir d
write $a a
write $b d/b
write $c d/c
ea_set d/c user.big $(long_name v 400)"
for k in $(seq 1 2 59); do commands+=$'\n'"punch d/c $k $k"; done
for layout in "metadata_csum|$ext4_features,metadata_csum" "crc16 descriptors|$ext4_features,^64bit,uninit_bg"; do
    label=${layout%%|*}
    KEEP=()
    new_base 16384 "-b 1024 -I 256 -O ${layout#*|}" "$commands"
    debugfs -R "ex /d/c" "$(in_disk "$BASE" $PART_START)" 2>/dev/null | grep -q '^ *0/ *1 ' ||
        fatal "the ext4 fixture's tree has no leaf block"
    keep /a "$a"
    keep /d/b "$b"
    sweep "xtput on ext4 ($label)" put /d/new "$small_new"
    sweep "xtrm on ext4 ($label: a leaf block, an attribute block)" rm /d/c
done

# ------------------------------------------- today's indexed directories

# Writing commands refuse such volumes until they handle them; the sweep
# then reports a skip.
commands="mkdir d
write $a a"
for i in $(seq 1 120); do commands+=$'\n'"write /dev/null d/a_longer_file_name_$i"; done
commands+=$'\n'"write $c d/c"
KEEP=()
new_base 8192 "-b 1024 -O dir_index" "$commands"
e2fsck -fyD "$(in_disk "$BASE" $PART_START)" >/dev/null 2>&1
debugfs -R "stat /d" "$(in_disk "$BASE" $PART_START)" 2>/dev/null | grep -q 'Flags: 0x1000' ||
    fatal "the directory of the dir_index fixture is not indexed"
keep /a "$a"
keep /d/a_longer_file_name_7 /dev/null
sweep "xtput into an indexed directory" put /d/new "$small_new"
keep /d/c "$c"
sweep "xtrm from an indexed directory" rm /d/a_longer_file_name_60

# A full leaf split: 250-byte names, packed three to a leaf by e2fsck -D,
# so the new name's leaf has no room. On a journaled ext4 volume the split
# (new leaf, index block, old leaf, the directory inode) is one transaction.
commands="mkdir d
write $a a"
for i in $(seq 1 24); do commands+=$'\n'"write /dev/null d/$(long_name "$(printf '%x' $((i % 16)))" 240)_$i"; done
KEEP=()
new_base 16384 "-b 1024 -I 256 -O $ext4_features,metadata_csum" "$commands"
e2fsck -fyD "$(in_disk "$BASE" $PART_START)" >/dev/null 2>&1
debugfs -R "stat /d" "$(in_disk "$BASE" $PART_START)" 2>/dev/null | grep -q 'Flags: 0x81000' ||
    fatal "the directory of the leaf split fixture is not indexed"
keep /a "$a"
keep "/d/$(long_name 7 240)_7" /dev/null
sweep "xtput splitting a full leaf of an index (ext4, journal)" put "/d/$(long_name s 245)" "$small_new"

echo
echo "     kill points tried: $TOTAL_POINTS, files lost: $TOTAL_LOST"
finish
