#!/usr/bin/env bash
# Volumes whose journal holds committed changes not yet written home, and
# writing through the journal.
#
# Reading: every file and listing equals what the kernel (a mount of a
# copy) or e2fsck -fy (on a copy) shows after replaying the journal, and
# the image stays unchanged byte for byte. Fixtures made by the kernel
# (a volume copied while still mounted) and by debugfs's journal commands
# for exact cases: checksums v2 and v3, 32- and 64-bit tags, a log that
# wraps, a revoke across transactions, an escaped block, a torn last
# commit, a bad tag checksum, a stale older tail.
#
# Writing: recovery on request before a writing command, then the change;
# crash sweeps of xtput, xtmod and xtrm on ext3 and ext4 killed at every
# write, after which replaying the journal leaves a volume e2fsck -fn finds
# nothing at all in, the file whole under its name or absent.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

command -v python3 >/dev/null || skip_all "python3 is not installed"

run() { xt XTLS_HD0="$1" "${@:2}"; }

# The hint a read of a needs-recovery volume gives, with its count.
replay_hint() { grep -o 'includes [0-9]* transactions\? not yet written home' "$XT_ERR"; }

# tree_matches DESC IMAGE REFDIR: every directory and file under the
# mounted (or extracted) REFDIR as xtls and xtcat show them on IMAGE:
# names, types and sizes of each listing, every regular file's bytes.
tree_matches() {
    local desc=$1 image=$2 ref=$3 dir rel bad=0
    while IFS= read -r -d '' dir; do
        rel=${dir#"$ref"}
        run "$image" xtls "${rel:-}/"
        local ours theirs
        ours=$(awk '$10 != "." && $10 != ".." { print substr($1, 1, 1), ($1 ~ /^d/ ? "-" : $4), $10 }' "$XT_OUT" | sort)
        theirs=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%y %s %f\n' |
            awk '{ t = ($1 == "f") ? "-" : $1; print t, (t == "d" ? "-" : $2), $3 }' | sort)
        if [[ $ours != "$theirs" ]]; then
            fail "$desc: listing of ${rel:-/}" "$(diff <(echo "$theirs") <(echo "$ours") | head -n 8)"
            bad=1
        fi
    done < <(find "$ref" -path "$ref/lost+found" -prune -o -type d -print0)
    local file
    while IFS= read -r -d '' file; do
        rel=${file#"$ref"}
        run "$image" xtcat "$rel"
        if ! cmp -s "$file" "$XT_OUT"; then
            fail "$desc: contents of $rel"
            bad=1
        fi
    done < <(find "$ref" -path "$ref/lost+found" -prune -o -type f -print0)
    ((bad)) || pass "$desc: every listing and file as the replayed copy has them"
}

# replayed_tree IMAGE OUTDIR: the volume after e2fsck -fy replays a copy of
# its journal, extracted with debugfs rdump.
replayed_tree() {
    local copy=$E2E_TMP/.replayed.img
    cp --sparse=always "$1" "$copy"
    e2fsck -fy "$copy" >"$E2E_TMP/.replay-fsck" 2>&1
    rm -rf "$2"
    mkdir -p "$2"
    debugfs -R "rdump / $2" "$copy" >/dev/null 2>&1 || fatal "debugfs rdump of the replayed copy failed"
    # rdump puts the root's contents into OUTDIR/ itself
}

# ------------------------------------------------- debugfs-made journals

# A volume of four one-block files whose blocks the journal's transactions
# overwrite; JBLK[i] is file i's block.
bs=1024
jvol() {  # jvol IMAGE MKE2FS_OPTIONS
    rm -f "$1"
    truncate -s 16M "$1"
    # shellcheck disable=SC2086
    mke2fs -q -F -b $bs $2 "$1" >"$E2E_TMP/.mke2fs" 2>&1 || fatal "mke2fs $2: $(cat "$E2E_TMP/.mke2fs")"
    local i
    for i in 1 2 3 4; do
        python3 -c "import sys; sys.stdout.buffer.write(b'home$i ' * 146 + b'xx')" >"$E2E_TMP/home$i"
    done
    debugfs_do "$1" "mkdir d
write $E2E_TMP/home1 f1
write $E2E_TMP/home2 f2
write $E2E_TMP/home3 d/f3
write $E2E_TMP/home4 d/f4"
    JBLK=()
    for i in 1 2 3 4; do
        local p=/f$i
        ((i > 2)) && p=/d/f$i
        JBLK[i]=$(debugfs -R "bmap $p 0" "$1" 2>/dev/null)
    done
}

# Contents a transaction writes: NAME, four blocks of the byte pattern
# TEXT (journal_write takes one block of the file for each block named).
block_of() { python3 -c "import sys; t=sys.argv[1].encode(); sys.stdout.buffer.write((t*(4*$bs//len(t)+1))[:4*$bs])" "$2" >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }

# poke_journal IMAGE JOURNAL_BLOCK OFFSET BYTE...: bytes written into a
# block of the journal (the journal inode is one run of blocks).
journal_start() { debugfs -R "bmap <8> 0" "$1" 2>/dev/null; }
poke_journal() {
    local image=$1 jb=$2 off=$3
    shift 3
    poke "$image" $((($(journal_start "$image") + jb) * bs + off)) "$@"
}

# check_journal_case DESC IMAGE: xtls and xtcat show what e2fsck -fy shows
# after replaying a copy, the image stays unchanged, and the hint names
# the transactions.
check_journal_case() {
    local desc=$1 image=$2 want_transactions=$3 sum
    sum=$(image_sum "$image")
    replayed_tree "$image" "$E2E_TMP/ref"
    tree_matches "$desc" "$image" "$E2E_TMP/ref"
    run "$image" xtls /
    assert_eq "$desc: the hint counts the transactions replayed" \
        "includes $want_transactions transaction$( ((want_transactions == 1)) || echo s) not yet written home" \
        "$(replay_hint)"
    image_unchanged "$desc: the image is unchanged" "$image" "$sum"
}

section "journals written by debugfs"
img=$E2E_TMP/j.img
a=$(block_of a "first copy ")
b=$(block_of b "second copy ")
c=$(block_of c "third copy ")
magic=$E2E_TMP/magic
{ printf '\xc0\x3b\x39\x98'; head -c $((4 * bs - 4)) "$a"; } >"$magic"

# Each case: description | mke2fs options | debugfs commands ({1}..{4}:
# the files' blocks) | transactions the hint names | poke after (a
# function name, or -).
no_poke() { :; }
bad_tag() {  # the copy of f2's block in the log changed: its tag checksum fails
    poke_journal "$1" 3 100 21
}
stale_tail() {  # the third transaction's descriptor damaged, its commit older than the second's
    poke_journal "$1" 7 200 01
    poke_journal "$1" 9 48 00 00 00 00 00 00 00 00
}
while IFS='|' read -r desc options commands transactions after; do
    [[ -n $desc ]] || continue
    jvol "$img" "$options"
    commands=${commands//\{1\}/${JBLK[1]}}
    commands=${commands//\{2\}/${JBLK[2]}}
    commands=${commands//\{3\}/${JBLK[3]}}
    commands=${commands//\{4\}/${JBLK[4]}}
    debugfs_do "$img" "$(printf '%b' "$commands")"
    $after "$img"
    check_journal_case "$desc" "$img" "$transactions"
done <<EOF
checksums v2, 32-bit tags|-t ext4 -O ^64bit|jo -c -v 2\njw -b {1},{3} $a\njw -b {2} $b\njc|2|no_poke
checksums v3, 64-bit tags|-t ext4 -O 64bit|jo -c -v 3\njw -b {1} $a\njw -b {4},{2} $b\njc|2|no_poke
no checksums: a revoke across transactions|-t ext3|jo\njw -b {1},{2} $a\njw -r {1} $b\njw -b {3} $c\njc|3|no_poke
a revoke, then a newer copy|-t ext4|jo -c\njw -b {1} $a\njw -r {1} $b\njw -b {1} $c\njc|3|no_poke
an escaped block|-t ext4|jo -c\njw -b {2} $magic\njc|1|no_poke
a torn last commit|-t ext4|jo -c\njw -b {1} $a\njw -c -b {2} $b\njc|1|no_poke
a bad tag checksum|-t ext4|jo -c\njw -b {1},{2} $a\njw -b {3} $b\njc|2|bad_tag
a stale older tail|-t ext4|jo -c\njw -b {1} $a\njw -b {2} $b\njw -b {3} $c\njc|2|stale_tail
EOF

# A log that wraps: a journal without checksums whose log of two
# transactions is moved to start six blocks before the end of the journal.
jvol "$img" "-t ext4 -O ^metadata_csum"  # extents: the journal is one run of blocks
debugfs_do "$img" "jo
jw -b ${JBLK[1]},${JBLK[2]},${JBLK[3]} $a
jw -b ${JBLK[4]},${JBLK[1]} $b
jc"
python3 - "$img" "$(journal_start "$img")" $bs <<'PY' || fatal "cannot move the log"
import struct, sys
path, start, bs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, 'r+b') as f:
    f.seek(start * bs); sb = bytearray(f.read(bs))
    maxlen, first, seq, s_start = struct.unpack('>IIII', sb[16:32])
    count = 9  # descriptor, 3 copies, commit; descriptor, 2 copies, commit
    f.seek((start + s_start) * bs); log = f.read(count * bs)
    new_start = maxlen - 6
    for k in range(count):
        at = new_start + k
        if at >= maxlen: at -= maxlen - first
        f.seek((start + at) * bs); f.write(log[k * bs:(k + 1) * bs])
    struct.pack_into('>I', sb, 28, new_start)
    f.seek(start * bs); f.write(sb)
PY
check_journal_case "a log that wraps past the journal's end" "$img" 2

# A journal superblock that cannot be read: the volume as it stands, with a
# hint, and no writing.
poke "$img" $(($(journal_start "$img") * bs)) 00
sum=$(image_sum "$img")
run "$img" xtcat /f1
assert_file_eq "a damaged journal superblock: the file as it stands" "$E2E_TMP/home1" "$XT_OUT"
assert_eq "a damaged journal superblock: the hint says why" \
    "xtls: the volume's journal cannot be read (no journal superblock (bad magic number)): shown as it stands" \
    "$(cat "$XT_ERR")"
run "$img" xtmod -f600 /f1
assert_run "a damaged journal superblock: writing refused" 255 \
    $'Writing refused: the volume\'s journal cannot be used (no journal superblock (bad magic number))\n'
image_unchanged "a damaged journal superblock: the image is unchanged" "$img" "$sum"

# ----------------------------------------------- kernel-made journals

# The kernel's own transactions: a volume copied while still mounted after
# files were made, changed and removed and synced; the reference is a
# mount of a copy (the kernel replays its journal).
kernel_case() {  # kernel_case DESC MKE2FS_ARGS...
    local desc=$1 vol=$E2E_TMP/k.img crashed=$E2E_TMP/crashed.img mnt=$E2E_TMP/kmnt
    shift
    rm -f "$vol"
    truncate -s 32M "$vol"
    mke2fs -q -F "$@" "$vol" >/dev/null 2>&1 || fatal "mke2fs $*"
    loop_mount "$vol" "$mnt" rw
    mkdir -p "$mnt/d/e"
    head -c 300000 /dev/urandom >"$mnt/d/big"
    for i in $(seq 1 40); do echo "file $i" >"$mnt/d/e/f$i"; done
    echo before >"$mnt/keep"
    sync
    rm "$mnt/d/e/f7" "$mnt/d/e/f8"
    echo after >>"$mnt/keep"
    head -c 5000 /dev/urandom >"$mnt/d/new"
    mv "$mnt/d/e/f9" "$mnt/d/moved"
    sync
    cp --sparse=always "$vol" "$crashed"
    loop_umount "$mnt"
    if ! dumpe2fs -h "$crashed" 2>/dev/null | grep -q needs_recovery; then
        skip "$desc: the kernel left no journal to replay"
        return
    fi
    local sum
    sum=$(image_sum "$crashed")
    cp --sparse=always "$crashed" "$E2E_TMP/ref.img"
    # Read-write: the kernel replays the copy's journal only so.
    loop_mount "$E2E_TMP/ref.img" "$mnt" rw
    tree_matches "$desc" "$crashed" "$mnt"
    loop_umount "$mnt"
    run "$crashed" xtls /
    assert_true "$desc: one hint names the transactions" test "$(grep -c 'not yet written home' "$XT_ERR")" = 1
    image_unchanged "$desc: the image is unchanged" "$crashed" "$sum"

    # Recovery on request, then the change; "no" leaves the image alone.
    XT_STDIN=n run "$crashed" xtmod -f600 /keep
    assert_run "$desc: answering no to the recovery" 255 \
        "The volume's journal holds changes Linux has not written home yet. Write them home first [Y/N] ?  "
    image_unchanged "$desc: no recovery, no change" "$crashed" "$sum"
    head -c 7000 /dev/urandom >"$E2E_TMP/ours"
    run "$crashed" xtput -q "$E2E_TMP/ours" /d/ours
    assert_status "$desc: xtput -q recovers, then copies" 0
    e2fsck_clean "$desc: e2fsck after recovery and xtput" "$crashed"
    run "$crashed" xtrm -q /d/e/f10
    assert_status "$desc: xtrm after recovery" 0
    run "$crashed" xtmod -f600 /keep
    assert_status "$desc: xtmod after recovery" 0
    e2fsck_clean "$desc: e2fsck after xtrm and xtmod" "$crashed"
    loop_mount "$crashed" "$mnt" ro
    assert_true "$desc: the kernel sees our copy" cmp "$E2E_TMP/ours" "$mnt/d/ours"
    assert_eq "$desc: the kernel sees the replayed contents" "before after" "$(tr '\n' ' ' <"$mnt/keep" | sed 's/ $//')"
    assert_eq "$desc: the kernel sees our mode" 600 "$(stat -c %a "$mnt/keep")"
    assert_eq "$desc: the kernel sees the replayed removals and rename, and ours" "f9 moved: f7 f8 f10 gone" \
        "$(ls "$mnt/d/e" | grep -x -c -e f7 -e f8 -e f9 -e f10 | sed 's/^0$/f9 moved: f7 f8 f10 gone/')$([[ -f $mnt/d/moved ]] || echo ' (no d/moved)')"
    loop_umount "$mnt"
}

section "journals written by the kernel"
if can_loop_mount; then
    kernel_case "ext3, 1 KiB blocks" -t ext3 -b 1024
    kernel_case "ext4, 4 KiB blocks" -t ext4 -b 4096

    # A file synced alone on a fast_commit volume lies in the fast-commit
    # area only: what the full commits hold is shown, with a hint that the
    # newer changes are not.
    vol=$E2E_TMP/fc.img mnt=$E2E_TMP/fcmnt
    truncate -s 32M "$vol"
    if mke2fs -q -F -t ext4 -O fast_commit "$vol" >/dev/null 2>&1; then
        loop_mount "$vol" "$mnt" rw
        echo committed >"$mnt/a"
        sync
        python3 -c "import os, sys
f = os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY)
os.write(f, b'fast' * 100)
os.fsync(f)" "$mnt/fast"
        cp --sparse=always "$vol" "$E2E_TMP/fc-crashed.img"
        loop_umount "$mnt"
        run "$E2E_TMP/fc-crashed.img" xtcat /a
        assert_run "fast commits: the fully committed file" 0 $'committed\n'
        assert_eq "fast commits: one hint says the newer changes are not shown" \
            "xtls: newer changes in the journal's fast-commit area are not shown" \
            "$(grep 'fast-commit' "$XT_ERR")"
    else
        skip "fast commits: mke2fs cannot make fast_commit volumes here"
    fi
else
    skip "the kernel's journals: loop mounts are refused here"
fi

# ------------------------------------------------------ crash sweeps

# strace kills the command on entry to its Nth pwrite64; the journal is
# then replayed as e2fsck does (-E journal_only) and e2fsck -fn must find
# nothing at all: no free count, no bitmap difference, nothing.
STRACE=$(command -v strace) || true
if [[ -z $STRACE ]] || ! "$STRACE" -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=1 true \
    >/dev/null 2>&1; then
    skip "crash sweeps: strace cannot trace or inject here"
    finish
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
section "crash sweeps"

# sweep DESC BASE COMMAND...: every kill point on a fresh copy of BASE.
# CHECK_FN IMAGE tells whether the command's file is as it may be
# (CHECK_WHAT when it is not): whole_or_absent (CHECK_PATH holds CHECK_FILE
# or is gone), mode_old_or_new (CHECK_PATH keeps CHECK_FILE, mode old or new).
sweep() {
    local desc=$1 base=$2
    shift 2
    local image=$E2E_TMP/sweep.img trace=$E2E_TMP/.trace n writes bad=0
    cp --sparse=always "$base" "$image"
    xt XTLS_HD0="$image" "$STRACE" -qq -o "$trace" -e trace=pwrite64 "$@"
    assert_status "$desc: the whole run" 0
    e2fsck_clean "$desc: the whole run leaves a clean volume" "$image"
    writes=$(grep -c 'pwrite64(' "$trace")
    for ((n = 1; n <= writes; n++)); do
        cp --sparse=always "$base" "$image"
        xt XTLS_HD0="$image" "$STRACE" -qq -o /dev/null -e trace=pwrite64 \
            -e inject=pwrite64:signal=SIGKILL:when=$n "$@" 2>/dev/null  # no "Killed" notice
        # A log that holds a transaction is never left without
        # needs_recovery: Linux would drop it rather than replay it.
        dumpe2fs -h "$image" >"$E2E_TMP/.dumpe2fs" 2>/dev/null
        if ! grep -q '^Journal start: *0$' "$E2E_TMP/.dumpe2fs" && ! grep -q needs_recovery "$E2E_TMP/.dumpe2fs"; then
            fail "$desc: kill point $n: the log holds a transaction, needs_recovery is clear"
            bad=1
        fi
        # The next writing command of xtls recovers the volume itself.
        cp --sparse=always "$image" "$E2E_TMP/next.img"
        xt XTLS_HD0="$E2E_TMP/next.img" "$XTLS_BIN_DIR/xtmod" -q -f640 /d/kept
        if [[ $XT_STATUS != 0 ]] || ! e2fsck -fn "$E2E_TMP/next.img" >"$E2E_TMP/.fsck" 2>&1 ||
            grep -v -e '^Pass [1-5]' -e '^e2fsck 1\.' -e ' files (.*blocks$' "$E2E_TMP/.fsck" | grep -q .; then
            fail "$desc: kill point $n: recovered by the next xtmod (status $XT_STATUS)" \
                "$(cat "$XT_OUT")$(grep -v '^Pass' "$E2E_TMP/.fsck" | head -n 8)"
            bad=1
        fi
        e2fsck -E journal_only -y "$image" >/dev/null 2>&1
        if ! e2fsck -fn "$image" >"$E2E_TMP/.fsck" 2>&1 ||
            grep -v -e '^Pass [1-5]' -e '^e2fsck 1\.' -e ' files (.*blocks$' "$E2E_TMP/.fsck" | grep -q .; then
            fail "$desc: kill point $n: e2fsck -fn finds" "$(grep -v '^Pass' "$E2E_TMP/.fsck" | head -n 8)"
            bad=1
        fi
        if ! $CHECK_FN "$image"; then
            fail "$desc: kill point $n: $CHECK_WHAT"
            bad=1
        fi
    done
    ((bad)) || pass "$desc: clean after every one of $writes kill points"
}

whole_or_absent() {
    debugfs -R "stat $CHECK_PATH" "$1" 2>&1 | grep -q 'File not found' || cmp -s <(debugfs -R "cat $CHECK_PATH" "$1" 2>/dev/null) "$CHECK_FILE"
}
mode_old_or_new() {
    local mode
    mode=$(debugfs -R "stat $CHECK_PATH" "$1" 2>/dev/null | grep -o 'Mode: *[0-7]*' | grep -o '[0-7]*$')
    [[ $mode == 0644 || $mode == 0600 ]] && cmp -s <(debugfs -R "cat $CHECK_PATH" "$1" 2>/dev/null) "$CHECK_FILE"
}

payload=$E2E_TMP/payload
head -c 150000 /dev/urandom >"$payload"
kept=$E2E_TMP/kept
head -c 20000 /dev/urandom >"$kept"
while IFS='|' read -r desc options; do
    [[ -n $desc ]] || continue
    base=$E2E_TMP/base.img
    rm -f "$base"
    truncate -s 16M "$base"
    # shellcheck disable=SC2086
    mke2fs -q -F $options "$base" >/dev/null 2>&1 || fatal "mke2fs $options"
    debugfs_do "$base" "mkdir d
write $kept d/kept
write $kept d/victim
sif d/kept mode 0100644"
    CHECK_FN=whole_or_absent CHECK_PATH=/d/new CHECK_FILE=$payload CHECK_WHAT="/d/new torn"
    sweep "$desc: xtput" "$base" "$XTLS_BIN_DIR/xtput" -q "$payload" /d/new
    CHECK_FN=mode_old_or_new CHECK_PATH=/d/kept CHECK_FILE=$kept CHECK_WHAT="/d/kept changed otherwise"
    sweep "$desc: xtmod" "$base" "$XTLS_BIN_DIR/xtmod" -f600 /d/kept
    CHECK_FN=whole_or_absent CHECK_PATH=/d/victim CHECK_FILE=$kept CHECK_WHAT="/d/victim torn"
    sweep "$desc: xtrm" "$base" "$XTLS_BIN_DIR/xtrm" -q /d/victim
done <<EOF
ext3, 1 KiB blocks|-t ext3 -b 1024
ext4, 4 KiB blocks, metadata checksums|-t ext4 -b 4096
ext4, 1 KiB blocks, no metadata checksums|-t ext4 -b 1024 -O ^metadata_csum,^64bit,uninit_bg
EOF

finish
