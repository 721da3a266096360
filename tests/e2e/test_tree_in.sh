#!/usr/bin/env bash
# xtput -r: whole trees into a volume, from a host directory and from tar
# archives, with nothing lost. A host tree with every kind of object goes
# into each volume kind; the kernel's read-only view of what landed, the
# copy out to a directory and the archive out (extracted by GNU tar and
# bsdtar) all give the original's manifest, and e2fsck finds nothing.
# Then: archives in (a file, a pipe), cp -a's placing and merging, the
# refusals that leave the image unchanged, a stop and a source read error
# in the middle, and kill sweeps at the batch boundaries and inside a file.
# Needs loop mounts (root) and strace.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"
# shellcheck source=tests/e2e/tree_objects.sh
. "$(dirname "$0")/tree_objects.sh"

unset MKE2FS_CONFIG
can_loop_mount || skip_all "loop mounts are refused here (needs root and loop devices)"
for tool in tar bsdtar setfattr setfacl python3 strace; do
    command -v "$tool" >/dev/null || skip_all "$tool is not installed"
done
strace -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=1 true >/dev/null 2>&1 ||
    skip_all "strace cannot trace or inject here (ptrace not permitted?)"
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
MANIFEST=(python3 "$XTLS_SOURCE_DIR/tests/e2e/tree_manifest.py")

# The sources and the copies out live on a volume of their own that keeps
# every attribute and ACL, whatever the file system of the temporary
# directory.
SCRATCH_IMG=$E2E_TMP/scratch.img
SCRATCH=$E2E_TMP/scratch
truncate -s 512M "$SCRATCH_IMG"
mke2fs -q -F -t ext4 "$SCRATCH_IMG" || fatal "mke2fs of the scratch volume"
loop_mount "$SCRATCH_IMG" "$SCRATCH" rw

SRC=$SCRATCH/tree
make_tree "$SRC"
STRACE=$(command -v strace)

# same_manifest DESC WANT_FILE DIR [OPTIONS]
same_manifest() {
    "${MANIFEST[@]}" "${@:4}" "$3" >"$E2E_TMP/.got-manifest" 2>&1
    assert_file_eq "$1" "$2" "$E2E_TMP/.got-manifest"
}

# kernel_manifest DESC WANT_FILE LINUXDIR [OPTIONS]: the kernel's view of
# the partition, mounted read-only.
kernel_manifest() {
    if mount_part "$E2E_TMP/k" ro; then
        same_manifest "$1" "$2" "$E2E_TMP/k$3" "${@:4}"
        loop_umount "$E2E_TMP/k"
    else
        skip "$1: mount refused: $(cat "$E2E_TMP/.mount")"
    fi
}

# new_volume KIB MKE2FS_ARGS...: an empty volume on DISK/PART.
new_volume() {
    local kib=$1 vol=$E2E_TMP/vol.img
    shift
    rm -f "$vol"
    truncate -s "${kib}K" "$vol"
    mke2fs -q -F "$@" "$vol" >"$E2E_TMP/.mke2fs" 2>&1 || fatal "mke2fs $*: $(cat "$E2E_TMP/.mke2fs")"
    to_disk "$vol" "$kib"
}

# One row a volume kind: description | mke2fs arguments | manifest options
# (128-byte inodes keep times in whole seconds, up to 2038).
KINDS="ext2, 1 KiB blocks, 128-byte inodes|-t ext2 -b 1024 -I 128|--seconds
ext4, 4 KiB blocks|-t ext4 -b 4096|
ext4 with inline data|-t ext4 -b 4096 -O inline_data|"

n=0
while IFS='|' read -r kind options times; do
    n=$((n + 1))
    section "$kind: a host tree in, and out again"
    # shellcheck disable=SC2086 # empty or one word
    "${MANIFEST[@]}" $times "$SRC" >"$E2E_TMP/want"
    # shellcheck disable=SC2086
    "${MANIFEST[@]}" $times --no-sockets "$SRC" >"$E2E_TMP/want.tar"
    # shellcheck disable=SC2086 # the options are words on purpose
    new_volume 65536 $options
    run xtput -q -r "$SRC" /tree
    assert_run "$kind: xtput -r" 0 ""
    assert_eq "$kind: nothing said" "" "$(cat "$XT_ERR")"
    e2fsck_clean "$kind: e2fsck after the copy in" "$PART"
    kernel_manifest "$kind: the kernel reads the original's tree" "$E2E_TMP/want" /tree $times

    out=$SCRATCH/out$n
    run xtcat -r /tree "$out"
    assert_run "$kind: xtcat -r of the copy" 0 ""
    same_manifest "$kind: copied out to a directory, the original's tree" "$E2E_TMP/want" "$out" $times
    run xtcat -r /tree
    assert_status "$kind: xtcat -r as an archive" 0
    cp "$XT_OUT" "$E2E_TMP/tree$n.tar"
    mkdir "$SCRATCH/gnu$n" "$SCRATCH/bsd$n"
    assert_true "$kind: GNU tar extracts it" tar -x --xattrs --xattrs-include='*' --acls --numeric-owner -p \
        -C "$SCRATCH/gnu$n" -f "$E2E_TMP/tree$n.tar"
    same_manifest "$kind: GNU tar's extraction, the original's tree" "$E2E_TMP/want.tar" "$SCRATCH/gnu$n/tree" --no-sockets $times
    assert_true "$kind: bsdtar extracts it" bsdtar -x --xattrs --acls --numeric-owner -p \
        -C "$SCRATCH/bsd$n" -f "$E2E_TMP/tree$n.tar"
    same_manifest "$kind: bsdtar's extraction, the original's tree" "$E2E_TMP/want.tar" "$SCRATCH/bsd$n/tree" --no-sockets $times
    rm -rf "$out" "$SCRATCH/gnu$n" "$SCRATCH/bsd$n"

    # The holes stay holes: the 1 MiB file with two data stretches and the
    # file that is all hole take no more than their data.
    blocks=$(dbg "stat /tree/holes" | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p')
    assert_true "$kind: the sparse file holds about its 16 KiB of data ($blocks sectors)" test "$blocks" -le 48
    blocks=$(dbg "stat /tree/all-hole" | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p')
    assert_eq "$kind: a file that is all hole holds no block" 0 "$blocks"

    section "$kind: archives in"
    # GNU tar's pax archive of the tree, from a file and through a pipe; its
    # members land inside the destination, as tar -x -C puts them.
    tar -c --format=pax --xattrs --xattrs-include='*' --acls -S -C "$SCRATCH" -f "$E2E_TMP/gnu.tar" tree 2>/dev/null
    run xtput -q -r "$E2E_TMP/gnu.tar" /from-file
    assert_run "$kind: xtput -r of a pax archive" 0 ""
    e2fsck_clean "$kind: e2fsck after the archive" "$PART"
    kernel_manifest "$kind: the archive's tree (sockets are not archived)" "$E2E_TMP/want.tar" /from-file/tree --no-sockets $times
    run /bin/bash -c "cat '$E2E_TMP/tree$n.tar' | '$XTLS_BIN_DIR/xtput' -q -r /dev/stdin /from-pipe"
    assert_run "$kind: xtput -r of our own archive through a pipe" 0 ""
    e2fsck_clean "$kind: e2fsck after the pipe" "$PART"
    kernel_manifest "$kind: the piped archive's tree" "$E2E_TMP/want.tar" /from-pipe/tree --no-sockets $times
    # bsdtar's pax archive, through a compressor.
    bsdtar -c --format=pax --xattrs --acls -C "$SCRATCH" -f - tree 2>/dev/null | gzip >"$E2E_TMP/bsd.tar.gz"
    run /bin/bash -c "gzip -dc '$E2E_TMP/bsd.tar.gz' | '$XTLS_BIN_DIR/xtput' -q -r /dev/stdin /from-bsdtar"
    assert_run "$kind: xtput -r of bsdtar's archive, decompressed through a pipe" 0 ""
    e2fsck_clean "$kind: e2fsck after bsdtar's archive" "$PART"
    kernel_manifest "$kind: bsdtar's archive's tree" "$E2E_TMP/want.tar" /from-bsdtar/tree --no-sockets $times
done <<<"$KINDS"

section "where the tree lands, merging, clashes"
new_volume 32768 -t ext4 -b 1024
mkdir -p "$E2E_TMP/p/top/sub" "$E2E_TMP/q/top/sub"
echo one >"$E2E_TMP/p/top/sub/a"
echo two >"$E2E_TMP/q/top/sub/b"
echo three >"$E2E_TMP/q/top/c"
run xtput -q -r "$E2E_TMP/p/top" /made
assert_run "a destination that does not exist is made as the copy" 0 ""
assert_eq "its contents are the tree's" "one" "$(debugfs_cat "$PART" /made/sub/a)"
run xtput -q -r "$E2E_TMP/q/top" /made/
assert_run "into an existing directory" 0 ""
assert_eq "the tree lands under its own name" "two" "$(debugfs_cat "$PART" /made/top/sub/b)"
mkdir -p "$E2E_TMP/r/made/sub"
echo four >"$E2E_TMP/r/made/sub/d"
run xtput -q -r "$E2E_TMP/r/made" /
assert_run "an existing directory of the same name is merged into" 0 ""
assert_eq "the merged directory keeps what it held" "one" "$(debugfs_cat "$PART" /made/sub/a)"
assert_eq "and takes the new file" "four" "$(debugfs_cat "$PART" /made/sub/d)"
e2fsck_clean "e2fsck after the merges" "$PART"

# Clashes: every one found first, the first few named, nothing changed.
mkdir -p "$E2E_TMP/s/made/sub"
for f in a d e f g h i j; do echo x >"$E2E_TMP/s/made/sub/$f"; done
echo x >"$E2E_TMP/s/made/new"
sum=$(image_sum "$DISK")
run xtput -q -r "$E2E_TMP/s/made" /
assert_status "names in the way: refused" 255
assert_eq "both clashes named, and counted" \
    "Linux-file '/made/sub/a' exists - can't overwrite - please delete first
Linux-file '/made/sub/d' exists - can't overwrite - please delete first
xtls: nothing was written: 2 names of the tree are in the way" "$(cat "$XT_OUT" "$XT_ERR")"
image_unchanged "names in the way: the image is unchanged" "$DISK" "$sum"
# More clashes than are named: the first five, and the count of the rest.
mkdir -p "$E2E_TMP/u/seven"
for f in 1 2 3 4 5 6 7; do echo "$f" >"$E2E_TMP/u/seven/f$f"; done
run xtput -q -r "$E2E_TMP/u/seven" /
assert_run "seven files in" 0 ""
sum=$(image_sum "$DISK")
run xtput -q -r "$E2E_TMP/u/seven" /
assert_status "seven names in the way: refused" 255
assert_eq "five named, then the count of the rest" "5 ... and 2 more" \
    "$(grep -c "^Linux-file '/seven/f[1-5]' exists" "$XT_OUT") $(grep '^\.\.\.' "$XT_OUT")"
image_unchanged "seven names in the way: the image is unchanged" "$DISK" "$sum"
mkdir -p "$E2E_TMP/t/made/sub/a"
run xtput -q -r "$E2E_TMP/t/made" /
assert_status "a directory where a file is: refused" 255
image_unchanged "a directory where a file is: the image is unchanged" "$DISK" "$sum"

section "refusals that change nothing"
# table: description | source | destination | what stderr says
head -c 40000000 /dev/urandom >"$E2E_TMP/too-big"
mkdir -p "$E2E_TMP/big/in"
cp "$E2E_TMP/too-big" "$E2E_TMP/big/in/file"
cp "$E2E_TMP/gnu.tar" "$E2E_TMP/damaged.tar"
printf 'X' | dd of="$E2E_TMP/damaged.tar" bs=1 seek=$((512 * 3 + 100)) conv=notrunc status=none
head -c 5000 "$E2E_TMP/gnu.tar" >"$E2E_TMP/cut.tar"
while IFS='|' read -r desc source dest says; do
    run xtput -q -r "$source" "$dest"
    assert_status "$desc: refused" 255
    assert_true "$desc: says why ($says)" grep -q "$says" "$XT_OUT" "$XT_ERR"
    image_unchanged "$desc: the image is unchanged" "$DISK" "$sum"
done <<EOF
a tree that does not fit|$E2E_TMP/big|/big|nothing was written: the tree needs
a damaged archive header|$E2E_TMP/damaged.tar|/x|nothing was written
an archive cut short|$E2E_TMP/cut.tar|/x|nothing was written
a source that is not there|$E2E_TMP/vanished|/x|No such file or directory
a destination whose directory is missing|$E2E_TMP/p/top|/no/such/place|Invalid Linux path
EOF
e2fsck_clean "e2fsck after the refusals" "$PART"

section "more directories than the journal takes at once"
# 4,500 directories on a volume of 1 KiB blocks with the smallest journal:
# their times, set once they are full, take more inode blocks than the
# journal holds, so they go in several transactions.
DIRS=$E2E_TMP/dirs
mkdir -p "$DIRS"
(cd "$DIRS" && seq -f 'd%g' 1 4500 | xargs mkdir && touch -d '2001-02-03 04:05:06' d* .)
new_volume 65536 -t ext4 -b 1024 -J size=1 -N 8192
run xtput -q -r "$DIRS" /dirs
assert_run "4,500 directories in" 0 ""
assert_eq "the first, the last and the top have their source's times" "3" \
    "$(for d in /dirs/d1 /dirs/d4500 /dirs; do debugfs -R "stat $d" "$PART" 2>/dev/null; done |
        grep -c '^ mtime: .* Sat Feb  3 04:05:06 2001')"
e2fsck_clean "4,500 directories: e2fsck finds nothing" "$PART"

section "a stop and a read error in the middle"
# Many small files, so that the copy takes several batches.
MANY=$SCRATCH/many
mkdir -p "$MANY"
for d in $(seq 1 4); do
    mkdir -p "$MANY/d$d"
    for f in $(seq 1 80); do printf '%s %s\n' "$d" "$f" >"$MANY/d$d/f$f"; done
done
head -c 3000000 /dev/urandom >"$MANY/d3/large"
ln "$MANY/d1/f1" "$MANY/d4/again"
ln -s ../d1/f2 "$MANY/d4/link"
objects=$(find "$MANY" -mindepth 1 | wc -l)
# not_whole DIR: the files under DIR (a copy of MANY, perhaps partial) that
# differ from MANY's.
not_whole() {
    python3 - "$1" "$MANY" <<'PY'
import filecmp, os, sys
got, want = sys.argv[1], sys.argv[2]
for d, _, files in os.walk(got):
    for f in files:
        p = os.path.join(d, f)
        rel = os.path.relpath(p, got)
        if os.path.isfile(p) and not os.path.islink(p) and not filecmp.cmp(p, os.path.join(want, rel), shallow=False):
            print(rel)
PY
}
new_volume 65536 -t ext2 -b 1024
cp --sparse=always "$DISK" "$E2E_TMP/empty.img"
"$STRACE" -qq -o "$E2E_TMP/.writes" -e trace=pwrite64 env XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtput" -q -r "$MANY" /many \
    >/dev/null 2>&1 </dev/null
writes=$(grep -c 'pwrite64(' "$E2E_TMP/.writes")
cp --sparse=always "$E2E_TMP/empty.img" "$DISK"
# SIGINT on entry to the write halfway: the run ends by itself.
run "$STRACE" -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGINT:when=$((writes / 2)) \
    "$XTLS_BIN_DIR/xtput" -q -r "$MANY" /many
assert_status "stopped: status" 255
assert_true "stopped: says how many of how many were done" \
    grep -qE "^Interrupted: [0-9]+ done of $objects files and directories" "$XT_OUT"
e2fsck_clean "stopped: e2fsck finds nothing" "$PART"
# A read error of the source inside the large file.
new_volume 65536 -t ext2 -b 1024
# The third read of the large file's data in the copy (the plan reads no
# data), counted on a run that goes through.
"$STRACE" -qq -o "$E2E_TMP/.reads" -e trace=openat,read env XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtput" -q -r "$MANY" /many >/dev/null 2>&1 </dev/null
point=$(awk '/^read\(/ { r++; if (left && --left == 0) print r } /openat\(.*d3\/large"/ { left = 3 }' "$E2E_TMP/.reads")
new_volume 65536 -t ext2 -b 1024
run "$STRACE" -qq -o /dev/null -e trace=read -e inject=read:error=EIO:when=$point \
    "$XTLS_BIN_DIR/xtput" -q -r "$MANY" /many
assert_status "a read error: status" 255
assert_true "a read error: says what and how many were done" grep -qE "done of $objects files" "$XT_OUT"
e2fsck_clean "a read error: e2fsck finds nothing" "$PART"
if mount_part "$E2E_TMP/k" ro; then
    assert_eq "a read error: every file in is whole" "" "$(not_whole "$E2E_TMP/k/many")"
    assert_eq "a read error: the large file is not in" "" "$(ls "$E2E_TMP/k/many/d3/large" 2>/dev/null)"
    loop_umount "$E2E_TMP/k"
fi

section "kill sweeps"
# replay_journal IMAGE: a journal holding a committed change is replayed
# first, as Linux does when it mounts the volume.
replay_journal() {
    local bare=$E2E_TMP/.bare.img
    dumpe2fs -h "$PART" 2>/dev/null | grep -q needs_recovery || return 0
    dd if="$1" of="$bare" bs=512 skip=63 status=none
    e2fsck -E journal_only -y "$bare" >/dev/null 2>&1
    dd if="$bare" of="$1" bs=512 seek=63 conv=notrunc,sparse status=none
    rm -f "$bare"
}

# sweep LABEL MKE2FS_ARGS...: kills xtput -r of MANY at every write that
# follows a flush (the batch boundaries), at the one before, and at points
# inside the large file; after each, e2fsck -fn finds only space to
# reclaim, and after the repair every file that has a name is whole.
sweep() {
    local label=$1 base=$E2E_TMP/sweep-base.img trace=$E2E_TMP/.trace
    shift
    section "kill sweep: $label"
    new_volume 65536 "$@"
    cp --sparse=always "$DISK" "$base"
    "$STRACE" -qq -o "$trace" -e trace=pwrite64,fsync,fdatasync env XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtput" -q -r "$MANY" /many >/dev/null 2>&1 </dev/null
    # Write numbers around each flush, and some in the large file; at most
    # MAX_POINTS of them, evenly spread.
    local points
    points=$(awk '/pwrite64\(/ { w++; if (after) { print w; after = 0 } last = w }
                  /fsync|fdatasync/ { print last; after = 1 }
                  /pwrite64\(.*, (196608|49152), [0-9]+\)/ { big++; if (big % 4 == 2) print w }' "$trace" |
        sort -nu | awk -v max="$MAX_POINTS" '{ p[NR] = $1 } END { for (k = 0; k < (NR < max ? NR : max); k++) print p[1 + int(k * NR / (NR < max ? NR : max))] }')
    local count=0 bad=0 p
    for p in $points; do
        count=$((count + 1))
        cp --sparse=always "$base" "$DISK"
        run "$STRACE" -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=$p \
            "$XTLS_BIN_DIR/xtput" -q -r "$MANY" /many 2>/dev/null  # no "Killed" notice
        if [[ $XT_STATUS != 137 ]]; then
            fail "$label: kill point $p: status $XT_STATUS, not killed"
            bad=$((bad + 1))
            continue
        fi
        replay_journal "$DISK"
        e2fsck -fn "$PART" >"$E2E_TMP/.fsckn" 2>&1
        # A directory made but not yet entered is reclaimed too (e2fsck puts
        # it into lost+found; below: it holds nothing).
        grep -v -e '^Unconnected directory inode ' -e "^'..' in .* should be <The NULL inode> (0).\$" \
            "$E2E_TMP/.fsckn" >"$E2E_TMP/.fsckn2"
        if ! only_reclaimable "$E2E_TMP/.fsckn2"; then
            fail "$label: kill point $p: e2fsck -fn finds more than space to reclaim" \
                "$(grep -v -e '^Pass' -e '^e2fsck' "$E2E_TMP/.fsckn" | head -n 10)"
            bad=$((bad + 1))
            continue
        fi
        e2fsck -fy "$PART" >/dev/null 2>&1
        mount_part "$E2E_TMP/k" ro || continue
        local broken=""
        [[ -d $E2E_TMP/k/many ]] && broken=$(not_whole "$E2E_TMP/k/many")
        if [[ -n $broken ]]; then
            fail "$label: kill point $p: files with a name but not whole" "$broken"
            bad=$((bad + 1))
        fi
        # What e2fsck reconnected: files and directories that no name
        # reached, never a directory holding what had one.
        if [[ -n $(find "$E2E_TMP/k/lost+found" -mindepth 2 2>/dev/null) ]]; then
            fail "$label: kill point $p: a directory in lost+found holds files" \
                "$(find "$E2E_TMP/k/lost+found" -mindepth 2 | head -n 5)"
            bad=$((bad + 1))
        fi
        loop_umount "$E2E_TMP/k"
    done
    ((count > 4)) || fail "$label: too few kill points found ($count)"
    ((bad == 0)) && pass "$label: $count kill points, only whole files and reclaimable space"
}
MAX_POINTS=20
sweep "ext2, no journal" -t ext2 -b 1024
sweep "ext4, the journal" -t ext4 -b 4096

finish
