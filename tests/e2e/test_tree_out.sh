#!/usr/bin/env bash
# xtcat -r: whole trees out of a volume, to a host directory and as a pax
# archive that GNU tar and bsdtar extract, with nothing lost. The source
# trees are made by the kernel (every kind of object, owners beyond 16 bits,
# holes, times to the nanosecond, extended attributes and ACLs) on each
# volume kind; what the kernel reads back from the volume is the reference
# manifest, and every copy must give the same one. A larger kernel-made tree
# is compared with what cp -a takes from the kernel's mount. Needs loop
# mounts (root): skipped without them.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"
# shellcheck source=tests/e2e/tree_objects.sh
. "$(dirname "$0")/tree_objects.sh"

unset MKE2FS_CONFIG
can_loop_mount || skip_all "loop mounts are refused here (needs root and loop devices)"
for tool in tar bsdtar setfattr setfacl python3; do
    command -v "$tool" >/dev/null || skip_all "$tool is not installed"
done
MANIFEST=(python3 "$XTLS_SOURCE_DIR/tests/e2e/tree_manifest.py")

# The copies land on a volume of their own that keeps every attribute and
# ACL, whatever the file system of the temporary directory.
SCRATCH_IMG=$E2E_TMP/scratch.img
SCRATCH=$E2E_TMP/scratch
truncate -s 512M "$SCRATCH_IMG"
mke2fs -q -F -t ext4 "$SCRATCH_IMG" || fatal "mke2fs of the scratch volume"
loop_mount "$SCRATCH_IMG" "$SCRATCH" rw

# same_manifest DESC WANT_FILE DIR [OPTIONS]
same_manifest() {
    "${MANIFEST[@]}" "${@:4}" "$3" >"$E2E_TMP/.got-manifest" 2>&1
    assert_file_eq "$1" "$2" "$E2E_TMP/.got-manifest"
}

# One row a volume kind: description | mke2fs arguments.
KINDS="ext2, 1 KiB blocks, 128-byte inodes|-t ext2 -b 1024 -I 128
ext4, 4 KiB blocks|-t ext4 -b 4096
ext4 with inline data|-t ext4 -b 4096 -O inline_data"

n=0
while IFS='|' read -r kind options; do
    n=$((n + 1))
    section "$kind"
    vol=$E2E_TMP/vol$n.img
    rm -f "$vol"
    truncate -s 64M "$vol"
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F $options "$vol" || fatal "mke2fs $options"
    to_disk "$vol" 65536
    mount_part "$E2E_TMP/m$n" || fatal "mount: $(cat "$E2E_TMP/.mount")"
    make_tree "$E2E_TMP/m$n/tree"
    loop_umount "$E2E_TMP/m$n"
    e2fsck_clean "$kind: the kernel's tree is clean" "$PART"
    mount_part "$E2E_TMP/m$n" ro || fatal "mount: $(cat "$E2E_TMP/.mount")"
    want=$E2E_TMP/want$n
    "${MANIFEST[@]}" "$E2E_TMP/m$n/tree" >"$want"
    "${MANIFEST[@]}" --no-sockets "$E2E_TMP/m$n/tree" >"$want.tar"
    loop_umount "$E2E_TMP/m$n"

    # To a directory that does not exist: made as the copy.
    out=$SCRATCH/out$n
    run xtcat -r /tree "$out"
    assert_run "$kind: xtcat -r to a new directory" 0 ""
    assert_eq "$kind: nothing said" "" "$(cat "$XT_ERR")"
    same_manifest "$kind: the copy equals the kernel's view" "$want" "$out"
    # To a directory that exists: the tree lands under its own name.
    mkdir "$SCRATCH/into$n"
    run xtcat -r /tree/dir "$SCRATCH/into$n"
    assert_status "$kind: xtcat -r into an existing directory" 0
    assert_eq "$kind: into it under its own name" "dir" "$(ls "$SCRATCH/into$n")"
    assert_eq "$kind: its hard link inside the subtree stays one" 2 "$(stat -c %h "$SCRATCH/into$n/dir/small")"

    # As an archive, extracted by GNU tar and by bsdtar.
    run xtcat -r /tree
    assert_status "$kind: xtcat -r to standard output" 0
    cp "$XT_OUT" "$E2E_TMP/tree$n.tar"
    assert_eq "$kind: the socket is passed over with a note" "/tree/socket: socket ignored" "$(cat "$XT_ERR")"
    mkdir "$SCRATCH/gnu$n" "$SCRATCH/bsd$n"
    if tar -x --xattrs --xattrs-include='*' --acls --numeric-owner -p -C "$SCRATCH/gnu$n" -f "$E2E_TMP/tree$n.tar" 2>"$E2E_TMP/.tar"; then
        pass "$kind: GNU tar extracts the archive"
    else
        fail "$kind: GNU tar extracts the archive" "$(head -n 5 "$E2E_TMP/.tar")"
    fi
    same_manifest "$kind: GNU tar's extraction equals the kernel's view" "$want.tar" "$SCRATCH/gnu$n/tree" --no-sockets
    if bsdtar -x --xattrs --acls --numeric-owner -p -C "$SCRATCH/bsd$n" -f "$E2E_TMP/tree$n.tar" 2>"$E2E_TMP/.tar"; then
        pass "$kind: bsdtar extracts the archive"
    else
        fail "$kind: bsdtar extracts the archive" "$(head -n 5 "$E2E_TMP/.tar")"
    fi
    same_manifest "$kind: bsdtar's extraction equals the kernel's view" "$want.tar" "$SCRATCH/bsd$n/tree" --no-sockets
    assert_eq "$kind: GNU tar lists the sparse file under its own name" "tree/holes" \
        "$(tar -tf "$E2E_TMP/tree$n.tar" | grep holes)"
    rm -rf "$SCRATCH/gnu$n" "$SCRATCH/bsd$n" "$SCRATCH/into$n"
    e2fsck_clean "$kind: the volume is untouched" "$PART"
done <<<"$KINDS"

section "holes stay holes, objects that cannot be made"
# The copy of the 1 MiB file with two data stretches holds no more than them.
used=$(du -k "$SCRATCH/out2/holes" | cut -f1)
assert_true "holes: the copied file holds about its 16 KiB of data ($used KiB)" test "$used" -le 24
used=$(du -k "$SCRATCH/out2/all-hole" | cut -f1)
assert_eq "holes: a file that is all hole holds nothing" 0 "$used"
# A directory in the way of a file: one line naming it, the rest copied,
# status 255.
mkdir -p "$SCRATCH/blocked/tree/dir/small"
run xtcat -r /tree "$SCRATCH/blocked"
assert_status "blocked: status" 255
assert_eq "blocked: one line names what could not be made" \
    "Cannot make '$SCRATCH/blocked/tree/dir/small': a directory is in the way" "$(cat "$XT_ERR")"
assert_true "blocked: the rest is copied" cmp "$SCRATCH/out3/big" "$SCRATCH/blocked/tree/big"
run xtcat -r /tree/nothing "$SCRATCH/none"
assert_status "a missing tree: status" 255
assert_true "a missing tree: nothing made" test ! -e "$SCRATCH/none"
# One file alone: an archive of it; a link named is kept as a link.
run xtcat -r /tree/short-link
assert_eq "a link named alone is archived as a link" "short-link -> dir/small" "$(tar -tvf "$XT_OUT" | awk '{ print $6, $7, $8 }')"

# A wildcard copies every match, each under its own name, as cp -a with
# several sources: into an existing directory, or as members of the archive.
want=$(cd "$SCRATCH/out3" && printf '%s\n' s* | sort)
mkdir "$SCRATCH/several"
run xtcat -r '/tree/s*' "$SCRATCH/several"
assert_status "a wildcard: status" 0
assert_eq "a wildcard: every match lands under its own name" "$want" "$(ls -A "$SCRATCH/several" | sort)"
assert_true "a wildcard: a matched directory comes whole" diff -r "$SCRATCH/out3/sticky" "$SCRATCH/several/sticky"
run xtcat -r '/tree/s*'
assert_eq "a wildcard to an archive: every match at the top (the socket passed over)" "$(grep -vx socket <<<"$want")" \
    "$(tar -tf "$XT_OUT" | sed 's|/.*||' | sort -u)"
run xtcat -r '/tree/s*' "$SCRATCH/not-there"
assert_status "a wildcard into a directory that does not exist: refused" 255
assert_true "a wildcard into a directory that does not exist: nothing made" test ! -e "$SCRATCH/not-there"

section "a larger tree the kernel made, against cp -a"
ext4 "$E2E_TMP/big.img" 262144 -b 4096 || fatal "mke2fs: $(cat "$E2E_TMP/.mke2fs")"
to_disk "$E2E_TMP/big.img" 262144
mount_part "$E2E_TMP/mb" || fatal "mount: $(cat "$E2E_TMP/.mount")"
for d in $(seq 1 40); do
    mkdir -p "$E2E_TMP/mb/t/d$d/inner"
    for f in $(seq 1 50); do
        head -c $(((d * 131 + f * 977) % 20000)) /dev/urandom >"$E2E_TMP/mb/t/d$d/f$f"
    done
    ln "$E2E_TMP/mb/t/d$d/f1" "$E2E_TMP/mb/t/d$d/inner/again"
    ln -s ../f2 "$E2E_TMP/mb/t/d$d/inner/link"
    mknod "$E2E_TMP/mb/t/d$d/inner/null" c 1 3
    setfattr -n user.n -v "$d" "$E2E_TMP/mb/t/d$d/f3"
done
loop_umount "$E2E_TMP/mb"
mount_part "$E2E_TMP/mb" ro || fatal "mount: $(cat "$E2E_TMP/.mount")"
cp -a "$E2E_TMP/mb/t" "$SCRATCH/cp-a"
loop_umount "$E2E_TMP/mb"
"${MANIFEST[@]}" "$SCRATCH/cp-a" >"$E2E_TMP/want-big"
assert_eq "the tree has its 2,120 files, links and devices" 2120 "$(grep -c -v ' dir ' "$E2E_TMP/want-big")"
run xtcat -r /t "$SCRATCH/ours"
assert_run "the larger tree: xtcat -r" 0 ""
same_manifest "the larger tree: equal to cp -a from the kernel's mount" "$E2E_TMP/want-big" "$SCRATCH/ours"

finish
