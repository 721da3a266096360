#!/usr/bin/env bash
# The directory commands: xtmkdir, xtrmdir, xtmv and xtrm -r.
#
# On ext2 (1 and 4 KiB blocks), ext3 and each ext4 variant: one sequence of
# commands (directories made with and without -p, a file and a directory
# moved across parents, renamed in place, a file replaced, an empty
# directory removed, a tree removed), e2fsck -fn clean after each; the
# kernel (read-only loop mount) shows the tree and links counts the test
# expects, then writes into those directories itself, and e2fsck stays
# clean. The refusals each give their message, status 255, and leave the
# image as it was. Then the commands are killed at every write they make
# (strace injects SIGKILL on entry to the Nth pwrite64): e2fsck -fn may
# find only what it reclaims, a repair leaves the volume clean, and no name
# is lost: the object keeps its old name or its new one.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/volumes.sh
. "$(dirname "$0")/volumes.sh"

unset MKE2FS_CONFIG

VOLUMES="ext2, 1 KiB blocks|-t ext2 -b 1024
ext2, 4 KiB blocks|-t ext2 -b 4096
ext3|-t ext3 -b 1024"
while IFS='|' read -r desc args; do
    VOLUMES+=$'\n'"ext4, $desc|-t ext4 $args"
done <<<"$EXT4_VARIANTS"

host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }
FILE1=$(host_file one 3000)
FILE2=$(host_file two 9000)

# new_volume MKE2FS_ARG...: DISK holds a fresh volume of MIB MiB (16).
new_volume() {
    local vol=$E2E_TMP/vol.img mib=${MIB:-16}
    rm -f "$vol"
    truncate -s "${mib}M" "$vol"
    mke2fs -q -F "$@" "$vol" >"$E2E_TMP/.mke2fs" 2>&1 || fatal "mke2fs $*: $(cat "$E2E_TMP/.mke2fs")"
    to_disk "$vol" $((mib * 1024))
}

# step DESC NAME ARG...: the command succeeds silently, e2fsck -fn clean.
step() {
    local desc=$1
    shift
    run "$@"
    assert_run "$desc" 0 ""
    e2fsck_clean "$desc: e2fsck -fn" "$PART"
}

# The tree under a mount point: "path type links mode uid gid" lines.
kernel_tree() {
    (cd "$1" && find . -path ./lost+found -prune -o -printf '%p %y %n %m %U %G\n' | sort)
}

EXPECTED_TREE=". d 5 755 0 0
./a d 3 755 0 0
./a/b d 2 755 0 0
./d d 4 755 0 0
./d/c2 d 2 755 0 0
./d/e d 2 700 1000 100
./d/e/g f 1 644 0 0
./d/old f 1 644 0 0"

while IFS='|' read -r desc args; do
    section "$desc"
    # shellcheck disable=SC2086
    new_volume $args
    step "$desc: xtmkdir -p" xtmkdir -q -p /a/b/c /d
    step "$desc: xtmkdir -f -u -g" xtmkdir -q -f700 -u1000 -g100 /d/e
    step "$desc: xtput into a new directory" xtput -q "$FILE1" /a/b/f
    step "$desc: xtmv a file across parents" xtmv -q /a/b/f /d/e/g
    step "$desc: xtmv a directory into another" xtmv -q /a/b/c /d
    step "$desc: xtmv renames in place" xtmv -q /d/c /d/c2
    run xtput -q "$FILE1" /d/old
    run xtput -q "$FILE2" /a/new
    step "$desc: xtmv replaces a file" xtmv -q /a/new /d/old
    step "$desc: xtmkdir" xtmkdir -q /a/gone
    step "$desc: xtrmdir" xtrmdir -q /a/gone
    run xtmkdir -q -p /t/u/v
    run xtput -q "$FILE1" /t/u/v/w
    run xtput -q "$FILE2" /t/x
    step "$desc: xtrm -r" xtrm -q -r /t
    run xtcat /d/old
    assert_file_eq "$desc: the replacing file's contents" "$FILE2" "$XT_OUT"

    if ! can_loop_mount; then
        skip "$desc: loop mounts are refused here"
        continue
    fi
    mnt=$E2E_TMP/mnt
    if ! mount_part "$mnt" ro; then
        skip "$desc: the kernel refuses the volume: $(cat "$E2E_TMP/.mount")"
        continue
    fi
    assert_eq "$desc: the kernel's tree and links counts" "$EXPECTED_TREE" "$(kernel_tree "$mnt")"
    loop_umount "$mnt"
    mount_part "$mnt" || fatal "read-write mount refused: $(cat "$E2E_TMP/.mount")"
    touch "$mnt/a/k1" "$mnt/a/b/k2" "$mnt/d/c2/k3" "$mnt/d/e/k4"
    mkdir "$mnt/a/b/k5" "$mnt/d/e/k6"
    rmdir "$mnt/d/c2/../c2/../c2" 2>/dev/null  # not empty: stays
    mv "$mnt/d/e/g" "$mnt/a/g"
    loop_umount "$mnt"
    e2fsck_clean "$desc: e2fsck -fn after the kernel wrote there" "$PART"
    run xtls /a/b/
    assert_status "$desc: xtls lists what the kernel made" 0
    grep -q ' k5$' "$XT_OUT" && grep -q ' k2$' "$XT_OUT"
    assert_eq "$desc: k2 and k5 listed" 0 "$?"
done <<<"$VOLUMES"

# --- where new directories go: the root's children spread over the groups,
# a deeper one stays near its parent ---
section "spreading"
MIB=64 new_volume -t ext2 -b 1024
run xtmkdir -q /t1 /t2 /t3
run xtmkdir -q /t1/deeper
per_group=$(dumpe2fs -h "$PART" 2>/dev/null | awk '/^Inodes per group:/ { print $4 }')
group_of() { echo $(( ($(dbg "stat $1" | awk '/^Inode:/ { print $2 }') - 1) / per_group )); }
groups="$(group_of /t1) $(group_of /t2) $(group_of /t3)"
assert_eq "the root's children in three groups" 3 "$(tr ' ' '\n' <<<"$groups" | sort -u | wc -l)"
assert_eq "a deeper directory in its parent's group" "$(group_of /t1)" "$(group_of /t1/deeper)"
e2fsck_clean "spreading: e2fsck -fn" "$PART"

# --- refusals: message, status 255, the image unchanged ---
section "refusals"
new_volume -t ext4 -b 1024
run xtmkdir -q -p /a/b/c /z/b/y /x /y/b
run xtput -q "$FILE1" /f
run xtput -q "$FILE1" /x/b
e2fsck_clean "refusals: the fixture" "$PART"
LONG=$(printf 'n%.0s' $(seq 1 256))
REFUSALS="an existing name|xtmkdir: cannot create directory '/a': File exists|xtmkdir /a
an existing file|xtmkdir: cannot create directory '/f': File exists|xtmkdir -p /f
a missing parent without -p|xtmkdir: cannot create directory '/nope/x': No such file or directory|xtmkdir /nope/x
a file on the way|xtmkdir: cannot create directory '/f/x': Not a directory|xtmkdir -p /f/x
. as a new name|xtmkdir: cannot create directory '/a/.': File exists|xtmkdir /a/.
.. as a new name|xtmkdir: cannot create directory '/a/..': File exists|xtmkdir /a/..
a name over 255 bytes|xtmkdir: cannot create directory '/$LONG': File name too long|xtmkdir /$LONG
a directory not empty|xtrmdir: failed to remove '/a': Directory not empty|xtrmdir /a
xtrmdir of a file|xtrmdir: failed to remove '/f': Not a directory|xtrmdir /f
xtrmdir of .|xtrmdir: failed to remove '/a/.': Invalid argument|xtrmdir /a/.
xtrmdir of the root|xtrmdir: failed to remove '/': Device or resource busy|xtrmdir /
xtrmdir of a missing name|xtrmdir: failed to remove '/nope': No such file or directory|xtrmdir /nope
a directory into itself|xtmv: cannot move '/a' to a subdirectory of itself, '/a/b/a'|xtmv /a /a/b
a directory onto itself|xtmv: '/a' and '/a' are the same file|xtmv /a /
a file onto a directory|xtmv: cannot overwrite directory '/a/b' with non-directory|xtmv /x/b /a
a directory onto a file|xtmv: cannot overwrite non-directory '/f' with directory '/a/b'|xtmv /a/b /f
a directory onto one not empty|xtmv: cannot move '/z/b' to '/a/b': Directory not empty|xtmv /z/b /a
a missing source|xtmv: cannot stat '/nope': No such file or directory|xtmv /nope /a
. as a source|xtmv: cannot move '/a/.': Invalid argument|xtmv /a/. /z
a target's missing parent|xtmv: cannot move '/f' to '/nope/f': No such file or directory|xtmv /f /nope/f
a target with / that is no directory|xtmv: cannot move '/f' to '/g/': Not a directory|xtmv /f /g/
several sources onto a file|xtmv: target '/f' is not a directory|xtmv /a /z /f
a new name over 255 bytes|xtmv: cannot move '/f' to '/$LONG': File name too long|xtmv /f /$LONG
a file onto itself|xtmv: '/f' and '/f' are the same file|xtmv /f /f
xtrm -r of the root|xtrm: refusing to remove '.' or '..' or '/': /|xtrm -r /"
before=$(image_sum "$DISK")
while IFS='|' read -r desc message command; do
    # shellcheck disable=SC2086
    run $command -q
    assert_run "refused: $desc" 255 "$message"$'\n'
    image_unchanged "refused: $desc: the image unchanged" "$DISK" "$before"
done <<<"$REFUSALS"

# --- killed at every write ---
STRACE=$(command -v strace) || { skip "crash sweeps: strace is not installed"; finish; }
if ! "$STRACE" -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=1 true >/dev/null 2>&1; then
    skip "crash sweeps: strace cannot trace or inject here"
    finish
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# only_reclaimable REPORT: every finding of e2fsck -fn is what it reclaims:
# free counts, blocks or inodes marked in use that nothing owns, an inode
# no entry names (a directory too: e2fsck offers it to lost+found), a
# links count above the entries; and a directory moved across parents
# named by both for a moment (e2fsck clears the second name).
only_reclaimable() {
    local line twice=0
    # The second name counts as a link in e2fsck's reckoning until it is
    # cleared: the directory's count then looks one too low.
    grep -q 'is a link to directory' "$1" && twice=1
    while IFS= read -r line; do
        case $line in
            '' | Pass* | 'e2fsck 1.'* | *'was not cleanly unmounted'* | *' files ('*' blocks') ;;
            *'WARNING: Filesystem still has errors'* | '***'* | 'IGNORED.') ;;
            *' bitmap differences: Group '*' bitmap does not match checksum.') ;;
            'Block bitmap differences:'* | 'Inode bitmap differences:'*)
                [[ ${line#*differences:} =~ ^[[:space:]]*(-[0-9()-]+[[:space:]]*)+$ ]] || return 1 ;;
            'Fix? no' | 'Clear? no' | 'Connect to /lost+found? no' | 'Create? no') ;;
            'Free blocks count wrong'* | 'Free inodes count wrong'* | 'Directories count wrong'*) ;;
            'Unattached inode '* | 'Unattached zero-length inode '* | 'Unconnected directory inode '*) ;;
            "'..' in "*) ;;  # the unattached directory's parent, as e2fsck names it
            # A directory moved across parents has both names for a moment
            # (the new entry is written before the old one goes): e2fsck
            # keeps the first and clears the other, and no name is lost.
            "Entry '"*" is a link to directory "*) ;;
            'Inode '*' ref count is '*', should be '*)
                local counts=${line#* ref count is } have want
                have=${counts%%,*}
                want=${counts##*should be }
                want=${want%%.*}
                ((have > want || (twice && have + 1 == want))) || return 1 ;;
            *) return 1 ;;
        esac
    done <"$1"
}

# named IMAGE PATH: the path names something.
named() { debugfs -R "stat $2" "$1" 2>&1 | grep -q '^Inode:'; }

# sweep LABEL "OLD NEW" COMMAND...: COMMAND on a copy of BASE, killed at each
# of its writes in turn. OLD NEW: the object must keep one of the two names
# (- for none). KEEP: paths that must stay named.
sweep() {
    local label=$1 names=$2
    shift 2
    local image=$E2E_TMP/run.img part trace=$E2E_TMP/.trace n writes bad=0 old new
    read -r old new <<<"$names"
    cp --sparse=always "$BASE" "$image"
    part=$(in_disk "$image" $PART_START)
    xt XTLS_HD0="$image" "$STRACE" -qq -o "$trace" -e trace=pwrite64 "$@"
    assert_run "$label: the whole run" 0 ""
    writes=$(grep -c 'pwrite64(' "$trace")
    for ((n = 1; n <= writes; n++)); do
        cp --sparse=always "$BASE" "$image"
        xt XTLS_HD0="$image" "$STRACE" -qq -o /dev/null -e trace=pwrite64 \
            -e inject=pwrite64:signal=SIGKILL:when=$n "$@" 2>/dev/null
        [[ $XT_STATUS == 137 ]] || { fail "$label: kill point $n: status $XT_STATUS"; bad=1; continue; }
        if dumpe2fs -h "$part" 2>/dev/null | grep -q needs_recovery; then
            dd if="$image" of="$E2E_TMP/.bare" bs=512 skip=$PART_START status=none
            e2fsck -E journal_only -y "$E2E_TMP/.bare" >/dev/null 2>&1
            dd if="$E2E_TMP/.bare" of="$image" bs=512 seek=$PART_START conv=notrunc,sparse status=none
        fi
        e2fsck -fn "$part" >"$E2E_TMP/.fsckn" 2>&1
        if ! only_reclaimable "$E2E_TMP/.fsckn"; then
            fail "$label: kill point $n: e2fsck finds more than what it reclaims" \
                "$(grep -v -e '^Pass' -e '^e2fsck' "$E2E_TMP/.fsckn" | head -n 8)"
            bad=1
        fi
        e2fsck -fy "$part" >/dev/null 2>&1
        if ! e2fsck -fn "$part" >/dev/null 2>&1; then
            fail "$label: kill point $n: not clean after e2fsck -fy"
            bad=1
        fi
        if [[ $old != - ]] && ! named "$part" "$old" && { [[ $new == - ]] || ! named "$part" "$new"; }; then
            fail "$label: kill point $n: the object lost its name"
            bad=1
        fi
        local keep
        for keep in "${KEEP[@]}"; do
            named "$part" "$keep" || { fail "$label: kill point $n: $keep lost"; bad=1; }
        done
    done
    echo "     $label: $writes kill points"
    ((bad)) || pass "$label: every kill point leaves only what e2fsck reclaims, no name lost ($writes points)"
}

for volume in "ext2|-t ext2 -b 1024" "ext4|-t ext4 -b 1024"; do
    IFS='|' read -r desc args <<<"$volume"
    section "crash sweeps, $desc"
    # shellcheck disable=SC2086
    new_volume $args
    run xtmkdir -q -p /p/q /r /s/empty
    run xtput -q "$FILE1" /p/q/file
    run xtput -q "$FILE2" /r/target
    BASE=$E2E_TMP/base.img
    cp --sparse=always "$DISK" "$BASE"
    KEEP=(/p/q/file /r/target /s)
    sweep "$desc: xtmkdir" "- -" "$XTLS_BIN_DIR/xtmkdir" -q /r/new
    sweep "$desc: xtrmdir" "- -" "$XTLS_BIN_DIR/xtrmdir" -q /s/empty
    KEEP=(/r/target /s)
    sweep "$desc: xtmv of a file" "/p/q/file /p/q/renamed" "$XTLS_BIN_DIR/xtmv" -q /p/q/file /p/q/renamed
    sweep "$desc: xtmv of a directory across parents" "/p/q /s/q" "$XTLS_BIN_DIR/xtmv" -q /p/q /s
    KEEP=(/p/q /s)
    sweep "$desc: xtmv replacing a file" "/p/q/file /r/target" "$XTLS_BIN_DIR/xtmv" -q /p/q/file /r/target
done

finish
