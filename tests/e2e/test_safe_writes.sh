#!/usr/bin/env bash
# Writes that lose nothing. Sources that can be read only once (a pipe, a
# FIFO, a process substitution) arrive whole at 0 B, 1 byte and 40 MiB.
# Stop signals at chosen points of xtput and xtrm (before the change, during
# the copy, at the directory entry) leave e2fsck -fn clean, with the file
# either absent or whole, and the run says which. A disk the running system
# has mounted (a loop-mounted image, a mounted block device) is refused for
# writing with the image unchanged, and read with a hint on standard error.
# xtcat to standard output keeps every message on standard error. xtmod and
# xtrm work on every path given.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

PART_START=63  # the partition starts on the second track (16 heads, 63 sectors)
NOTHING_CHANGED="Interrupted: nothing was changed"
COMPLETED="Interrupted: the change was completed"
MOUNTED="Writing refused: the disk is mounted or in use by the running system - unmount it first"

# new_disk KIB [DEBUGFS_COMMANDS]: DISK, a hard disk holding one Linux
# partition with a fresh volume filled by debugfs; PART names that volume.
disk_number=0
new_disk() {
    disk_number=$((disk_number + 1))
    local vol=$E2E_TMP/vol$disk_number.img
    DISK=$E2E_TMP/disk$disk_number.img
    make_volume "$vol" "$1" "-r 0 -b 4096 -O none" "${2:-}"
    "$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 16 --sectors 63 --primary "83:auto:${1}K" \
        --fill "1:$vol" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
    rm -f "$vol"
    PART=$(in_disk "$DISK" $PART_START)
}

host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }
present() { ! debugfs -R "stat $1" "$PART" 2>&1 | grep -q 'File not found'; }
# arrived DESC HOSTFILE LINUXPATH: the run succeeded, the file reads back
# byte for byte, the volume is clean.
arrived() {
    assert_status "$1: status" 0
    debugfs_cat "$PART" "$3" >"$E2E_TMP/.back"
    assert_file_eq "$1: contents" "$2" "$E2E_TMP/.back"
    e2fsck_clean "$1: e2fsck" "$PART"
}

a=$(host_file a 5000)
b=$(host_file b 70000)
zero=$E2E_TMP/zero
: >"$zero"
one=$(host_file one 1)
forty=$(host_file forty $((40 * 1024 * 1024)))

# ------------------------------------------------- sources read only once

section "pipes, FIFOs and process substitutions"
new_disk 196608 "mkdir d"
fifo=$E2E_TMP/fifo
for src in "$zero" "$one" "$forty"; do
    size=$(stat -c %s "$src")
    xt XTLS_HD0="$DISK" /bin/bash -c 'cat "$1" | "$2" -q /dev/stdin "$3"' _ "$src" "$XTLS_BIN_DIR/xtput" "/d/pipe$size"
    arrived "a pipe of $size bytes as /dev/stdin" "$src" "/d/pipe$size"

    rm -f "$fifo"
    mkfifo "$fifo"
    cat "$src" >"$fifo" &
    xt XTLS_HD0="$DISK" xtput -q "$fifo" "/d/fifo$size"
    wait
    arrived "a FIFO of $size bytes" "$src" "/d/fifo$size"

    xt XTLS_HD0="$DISK" /bin/bash -c '"$2" -q <(cat "$1") "$3"' _ "$src" "$XTLS_BIN_DIR/xtput" "/d/subst$size"
    arrived "a process substitution of $size bytes" "$src" "/d/subst$size"
done

# --------------------------------------------------------- stop signals

STRACE=$(command -v strace || true)
if [[ -n $STRACE ]] && ! "$STRACE" -qq -o /dev/null -e trace=pwrite64 \
    -e inject=pwrite64:signal=SIGKILL:when=1 true >/dev/null 2>&1; then
    STRACE=
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# writes_of IMAGE COMMAND...: how many pwrite64 calls the command makes on a
# copy of the image.
writes_of() {
    local image=$1
    shift
    cp --sparse=always "$image" "$E2E_TMP/count.img"
    xt XTLS_HD0="$E2E_TMP/count.img" "$STRACE" -qq -o "$E2E_TMP/.trace" -e trace=pwrite64 "$@"
    grep -c 'pwrite64(' "$E2E_TMP/.trace"
}

# stopped DESC SIGNAL N WANT LINUXPATH HOSTFILE COMMAND...: on a copy of
# DISK, the signal arrives on entry to write N; the run ends with status
# 255 and the message WANT; e2fsck -fn is clean; the file is absent after
# an undone xtput or a completed xtrm, whole otherwise.
stopped() {
    local desc=$1 signal=$2 n=$3 want=$4 path=$5 host=$6
    shift 6
    local saved_part=$PART
    cp --sparse=always "$DISK" "$E2E_TMP/run.img"
    PART=$(in_disk "$E2E_TMP/run.img" $PART_START)
    xt XTLS_HD0="$E2E_TMP/run.img" "$STRACE" -qq -o /dev/null -e trace=pwrite64 \
        -e "inject=pwrite64:signal=$signal:when=$n" "$@"
    assert_run "$desc: status and message" 255 "$want"$'\n'
    e2fsck_clean "$desc: e2fsck" "$PART"
    local gone=0
    [[ $want == "$NOTHING_CHANGED" && $1 == */xtput ]] && gone=1
    [[ $want == "$COMPLETED" && $1 == */xtrm ]] && gone=1
    if ((gone)); then
        if present "$path"; then fail "$desc: $path is there"; else pass "$desc: $path is gone"; fi
    else
        debugfs_cat "$PART" "$path" >"$E2E_TMP/.back"
        assert_file_eq "$desc: $path is whole" "$host" "$E2E_TMP/.back"
    fi
    PART=$saved_part
}

if [[ -z $STRACE ]]; then
    skip "stop signals at chosen writes: strace cannot trace or inject here"
else
    section "stop signals at chosen writes of xtput and xtrm"
    new_disk 65536 "mkdir d
write $a d/a
write $b d/b"
    put=("$XTLS_BIN_DIR/xtput" -q "$forty" /d/new)
    writes=$(writes_of "$DISK" "${put[@]}")
    ((writes > 10)) || fatal "xtput of 40 MiB made $writes writes"
    # Writes: the inode bitmap, the data runs, ..., the superblock, then the
    # entry: the directory's inode (its new times) and its block.
    stopped "SIGTERM at the first write (inode bitmap)" SIGTERM 1 "$NOTHING_CHANGED" /d/new "$forty" "${put[@]}"
    stopped "SIGINT amid the data" SIGINT $((writes / 2)) "$NOTHING_CHANGED" /d/new "$forty" "${put[@]}"
    stopped "SIGHUP at the superblock, before the entry" SIGHUP $((writes - 2)) "$NOTHING_CHANGED" /d/new "$forty" "${put[@]}"
    stopped "SIGPIPE at the entry" SIGPIPE "$writes" "$COMPLETED" /d/new "$forty" "${put[@]}"
    # An undone copy leaves the free counts as they were.
    cp --sparse=always "$DISK" "$E2E_TMP/run.img"
    xt XTLS_HD0="$E2E_TMP/run.img" "$STRACE" -qq -o /dev/null -e trace=pwrite64 \
        -e "inject=pwrite64:signal=SIGTERM:when=$((writes / 2))" "${put[@]}"
    assert_eq "an undone copy leaves the free counts" \
        "$(dumpe2fs -h "$PART" 2>/dev/null | grep -E '^Free (blocks|inodes)')" \
        "$(dumpe2fs -h "$(in_disk "$E2E_TMP/run.img" $PART_START)" 2>/dev/null | grep -E '^Free (blocks|inodes)')"

    rm_b=("$XTLS_BIN_DIR/xtrm" -q /d/b)
    writes=$(writes_of "$DISK" "${rm_b[@]}")
    stopped "xtrm: SIGTERM at the entry" SIGTERM 1 "$COMPLETED" /d/b "$b" "${rm_b[@]}"
    stopped "xtrm: SIGINT at the last write" SIGINT "$writes" "$COMPLETED" /d/b "$b" "${rm_b[@]}"
fi

section "stop signals from outside"
new_disk 131072 "mkdir d
write $a d/a"
big=$(host_file big $((100 * 1024 * 1024)))
# Before the change: xtput waits for the writer of a FIFO, xtrm for its
# confirmation; a stop then ends the run as a stop does, the image untouched.
sum=$(image_sum "$DISK")
rm -f "$fifo"
mkfifo "$fifo"
XTLS_HD0=$DISK "$XTLS_BIN_DIR/xtput" -q "$fifo" /d/new >/dev/null 2>&1 &
pid=$!
sleep 0.5
kill -TERM $pid
wait $pid
assert_eq "xtput waiting for its source: ended by SIGTERM" 143 $?
exec 7<>"$fifo"  # a reader that never answers
XTLS_HD0=$DISK "$XTLS_BIN_DIR/xtrm" /d/a <&7 >/dev/null 2>&1 &
pid=$!
sleep 0.5
kill -HUP $pid  # (a job started with & ignores SIGINT in a script)
wait $pid
assert_eq "xtrm waiting for its confirmation: ended by SIGHUP" 129 $?
exec 7<&-
image_unchanged "stops before the change leave the image unchanged" "$DISK" "$sum"

# During the copy: the image changes from the first write on; the stop is
# sent as soon as it does. The copy is undone, or had completed already.
XTLS_HD0=$DISK "$XTLS_BIN_DIR/xtput" -q "$big" /d/big >"$XT_OUT" 2>"$XT_ERR" &
pid=$!
for _ in $(seq 1 400); do
    [[ $(image_sum "$DISK") != "$sum" ]] && break
    sleep 0.05
done
kill -TERM $pid
wait $pid
status=$?
if [[ $status == 255 ]]; then
    assert_stdout "SIGTERM during a 100 MiB xtput: the copy is undone" "$NOTHING_CHANGED"$'\n'
    if present /d/big; then fail "the undone copy left /d/big"; else pass "the undone copy left no /d/big"; fi
else
    assert_eq "SIGTERM after a 100 MiB xtput completed" 0 "$status"
    XT_STATUS=0
    arrived "the completed copy" "$big" /d/big
fi
e2fsck_clean "SIGTERM during a 100 MiB xtput: e2fsck" "$PART"
rm -f "$big"

# ------------------------------------------------------- mounted disks

section "disks the running system has mounted"
if ! can_loop_mount; then
    skip "mounted disks: loop mounts are refused here"
else
    new_disk 8192 "write $a a"
    sum=$(image_sum "$DISK")
    loop_mount "$DISK" "$E2E_TMP/mnt" "ro,offset=$((PART_START * 512))"
    expect_run "xtput to a loop-mounted image is refused" 255 "$MOUNTED"$'\n' XTLS_HD0="$DISK" xtput -q "$b" /b
    expect_run "xtrm on a loop-mounted image is refused" 255 "$MOUNTED"$'\n' XTLS_HD0="$DISK" xtrm -q /a
    expect_run "xtmod on a loop-mounted image is refused" 255 "$MOUNTED"$'\n' XTLS_HD0="$DISK" xtmod -f600 /a
    image_unchanged "the mounted image is unchanged" "$DISK" "$sum"
    xt XTLS_HD0="$DISK" xtcat /a
    assert_status "xtcat of a loop-mounted image goes ahead" 0
    assert_file_eq "xtcat of a loop-mounted image reads the file" "$a" "$XT_OUT"
    assert_eq "one hint line on standard error" \
        "xtls: '$DISK' is in use by the running system (mounted): what is shown may be stale" "$(cat "$XT_ERR")"
    loop_umount "$E2E_TMP/mnt"
    expect_run "once unmounted, xtrm goes ahead" 0 "" XTLS_HD0="$DISK" xtrm -q /a
    e2fsck_clean "once unmounted: e2fsck" "$PART"

    # A block device: the volume alone on a loop device, served as a diskette.
    make_volume "$E2E_TMP/dev.img" 4096 "" "write $a a"
    dev=$(losetup -f --show "$E2E_TMP/dev.img") || fatal "losetup failed"
    mkdir -p "$E2E_TMP/devmnt"
    if mount -o ro "$dev" "$E2E_TMP/devmnt"; then
        E2E_MOUNTS+=("$E2E_TMP/devmnt")
        sum=$(image_sum "$E2E_TMP/dev.img")
        expect_run "xtput to a mounted block device is refused" 255 "$MOUNTED"$'\n' \
            XTLS_FD0="$dev" XTDISK=/dev/fd0 xtput -q "$b" /b
        image_unchanged "the mounted block device is unchanged" "$E2E_TMP/dev.img" "$sum"
        loop_umount "$E2E_TMP/devmnt"
        expect_run "the unmounted block device is written" 0 "" XTLS_FD0="$dev" XTDISK=/dev/fd0 xtput -q "$b" /b
        losetup -d "$dev"
        e2fsck_clean "the unmounted block device: e2fsck" "$E2E_TMP/dev.img"
    else
        losetup -d "$dev"
        skip "a mounted block device: mount $dev refused"
    fi
fi

# ----------------------------------------------------- the data channel

section "file contents alone on standard output"
new_disk 8192 "mkdir docs
write $a docs/notes.txt
symlink notes docs/notes.txt"
xt XTLS_HD0="$DISK" xtcat /notes
assert_status "xtcat of a link: status" 0
assert_file_eq "xtcat of a link: standard output holds the file's bytes" "$a" "$XT_OUT"
assert_eq "xtcat of a link: the message on standard error" "SYMLINK found -> docs/notes.txt" "$(cat "$XT_ERR")"
xt XTLS_HD0="$DISK" xtcat /nosuch
assert_run "xtcat of a missing file: nothing on standard output" 255 ""
assert_eq "xtcat of a missing file: the messages on standard error" \
    "Can't find 'nosuch'."$'\n'"Linux Path Invalid" "$(cat "$XT_ERR")"
xt XTLS_HD0="$DISK" xtcat /notes "$E2E_TMP/copy"
assert_run "xtcat to a DOS file keeps its message on standard output" 0 "SYMLINK found -> docs/notes.txt"$'\n'

# ------------------------------------------------------- several paths

section "xtmod and xtrm on several paths"
new_disk 8192 "mkdir d
write $a d/a
write $b d/b
write $a d/c"
expect_run "xtmod -f600 on four paths, one missing" 255 "Can't find 'nosuch'."$'\n'"Linux Path Invalid"$'\n' \
    XTLS_HD0="$DISK" xtmod -f600 /d/a /d/nosuch d/b /d/c
for f in a b c; do
    assert_eq "xtmod changed /d/$f" "0600" "$(debugfs -R "stat /d/$f" "$PART" 2>/dev/null | grep -o 'Mode: *[0-7]*' | grep -o '[0-7]*$')"
done
expect_run "xtrm of three paths, one missing" 255 "Can't find 'nosuch'."$'\n'"Linux Path Invalid"$'\n' \
    XTLS_HD0="$DISK" xtrm -q /d/a /d/nosuch /d/c
for f in a c; do
    if present "/d/$f"; then fail "xtrm left /d/$f"; else pass "xtrm removed /d/$f"; fi
done
present /d/b && pass "xtrm left /d/b alone" || fail "xtrm removed /d/b"
e2fsck_clean "several paths: e2fsck" "$PART"

finish
