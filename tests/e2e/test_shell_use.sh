#!/usr/bin/env bash
# What a user at a Linux shell meets: --help and --version under every name,
# the manual page (installed, rendered without warnings), the progress line
# of long copies (through a pseudo-terminal), the hints on standard error for
# a read-only or cut-short image, 32-bit owners and the set-id and sticky
# letters in the listing, wildcards that never pick "." and "..", long paths,
# directory times after xtput and xtrm, and the holes of a sparse source.
# e2fsck -fn after every write.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

version=$(sed -n 's/^project(xtls VERSION \([0-9.]*\).*/\1/p' "$XTLS_SOURCE_DIR/CMakeLists.txt")
[[ -n $version ]] || fatal "no project version in CMakeLists.txt"

# A diskette volume: the bare ext2 volume is the image.
FLOPPY=$E2E_TMP/floppy.img
dbg() { debugfs -R "$1" "$FLOPPY" 2>/dev/null; }
stat_field() { dbg "stat $1" | grep -o "$2: *[0-9]*" | head -n 1 | grep -o '[0-9]*$'; }

section "--help and --version under every name"
xt xtls --help
help_text=$(cat "$XT_OUT")
for name in xtls xtcat xtput xtmod xtrm xtmkdir xtrmdir xtmv xtbase; do
    xt "$name" --help
    assert_run "$name --help" 0 "$help_text"$'\n'
    xt "$name" --version
    want="$name (xtls) $version"
    [[ $name == xtls ]] && want="xtls $version"
    assert_run "$name --version" 0 "$want"$'\n'
done
xt xtls -s/dev/fd0 /etc --help
assert_status "--help after other arguments" 0
for word in "usage: xtls" "-s/dev/hdXN" "  -q " "  -fMODE" "  -uUID" "  -gGID" "  -part" \
    "XTLS_HD0 ... XTLS_HD3" "XTLS_FD0, XTLS_FD1" "e.g.  XTLS_HD0=disk.img xtls -s/dev/hda1 /" \
    "  XTDISK " "  XTLS "; do
    assert_true "--help names '$word'" grep -qF -- "$word" <<<"$help_text"
done
xt xtls -h
assert_status "-h keeps its status" 255
assert_eq "-h is the usage text that --help begins with" "$(cat "$XT_OUT")" "${help_text%%$'\n\nOptions:'*}"

section "manual page"
if [[ -f $XTLS_BIN_DIR/cmake_install.cmake ]]; then
    prefix=$E2E_TMP/prefix
    cmake --install "$XTLS_BIN_DIR" --prefix "$prefix" >"$E2E_TMP/.install" 2>&1 ||
        fatal "cmake --install: $(cat "$E2E_TMP/.install")"
    man1=$prefix/share/man/man1
    for name in xtls xtcat xtput xtmod xtrm xtmkdir xtrmdir xtmv xtbase; do
        assert_true "$name.1 installed" test -f "$man1/$name.1"
    done
    assert_true "xtls.1 carries the build's version" grep -q "\"xtls $version\"" "$man1/xtls.1"
    if command -v groff >/dev/null; then
        warnings=$(groff -ww -z -man "$man1/xtls.1" 2>&1)
        assert_eq "groff -ww finds nothing in xtls.1" "" "$warnings"
    else
        skip "groff is not installed"
    fi
    if command -v man >/dev/null; then
        for name in xtls xtrm; do
            rendered=$(MANPATH=$prefix/share/man MANWIDTH=80 man --warnings "$name" 2>"$E2E_TMP/.manerr")
            assert_eq "man --warnings $name: no warnings" "" "$(cat "$E2E_TMP/.manerr")"
            assert_true "man $name shows the page" grep -q "xtls, xtcat, xtput, xtmod, xtrm, xtmkdir, xtrmdir, xtmv, xtbase" <<<"$rendered"
        done
    else
        skip "man is not installed"
    fi
else
    skip "no CMake build directory to install from"
fi

section "listing: 32-bit owners, set-id and sticky letters"
make_volume "$FLOPPY" 1440 "-r 1 -b 1024 -I 256 -O none" ""
debugfs_do "$FLOPPY" "write /dev/null ids
sif ids uid 100000
sif ids gid 4294967294
write /dev/null small
sif small uid 65535
sif small gid 1
write /dev/null suid
sif suid mode 0104755
write /dev/null sgid
sif sgid mode 0102640
mkdir tmp
sif tmp mode 041777
mkdir drop
sif drop mode 041770"
# The owner's field: the second of the listing line.
list_line() { xt XTLS_FD0="$FLOPPY" xtls -s/dev/fd0 "/$1"; head -n 1 "$XT_OUT"; }
while read -r name perms uid gid; do
    line=$(list_line "$name")
    read -r got_perms got_uid got_gid _ <<<"$line"
    assert_eq "$name: permission text" "$perms" "$got_perms"
    assert_eq "$name: owner and group" "$uid $gid" "$got_uid $got_gid"
done <<'CASES'
ids -rw-rw-rw- 100000 4294967294
small -rw-rw-rw- 65535 1
suid -rwsr-xr-x 0 0
sgid -rw-r-S--- 0 0
tmp drwxrwxrwt 0 0
drop drwxrwx--T 0 0
CASES
# -u and -g take 32 bits on a revision-1 volume; a value set there replaces
# the whole 32-bit id.
xt XTLS_FD0="$FLOPPY" xtmod -s/dev/fd0 -u70000 -g4294967294 /small
assert_status "xtmod -u70000 -g4294967294" 0
read -r _ got_uid got_gid _ <<<"$(list_line small)"
assert_eq "the high halves are set" "70000 4294967294" "$got_uid $got_gid"
xt XTLS_FD0="$FLOPPY" xtmod -s/dev/fd0 -u4294967295 /ids
assert_status "-u4294967295 is refused" 255
xt XTLS_FD0="$FLOPPY" xtmod -s/dev/fd0 -u7 -g8 /ids
assert_status "xtmod -u7 -g8" 0
assert_eq "the high halves are cleared" "7 8" "$(stat_field /ids User) $(stat_field /ids Group)"
e2fsck_clean "e2fsck after xtmod" "$FLOPPY"

section "wildcards never pick . and .., the listing of a directory shows them"
names() { xt XTLS_FD0="$FLOPPY" xtls -s/dev/fd0 "$1"; awk '{print $NF}' "$XT_OUT" | tr '\n' ' '; }
stored=$(dbg "ls -p /" | awk -F/ 'NF > 5 && $2 != 0 {printf "%s ", $6}')
assert_eq "'/' lists every entry, . and .. first, as stored" "$stored" "$(names /)"
assert_eq "'*' lists the same but . and .." "${stored#. .. }" "$(names '/*')"
expect_run "'?' picks no ." 255 $'Can\'t find \'?\'.\nLinux Path Invalid\n' XTLS_FD0="$FLOPPY" xtls -s/dev/fd0 '/?'
expect_run "'.*' picks no . nor .." 255 $'Can\'t find \'.*\'.\nLinux Path Invalid\n' \
    XTLS_FD0="$FLOPPY" xtls -s/dev/fd0 '/.*'
# Nor do the read, change and delete commands.
expect_run "xtcat: '?' takes no ." 255 $'Can\'t find \'?\'.\nLinux Path Invalid\n' \
    XTLS_FD0="$FLOPPY" xtcat -s/dev/fd0 '/?' "$E2E_TMP/dot.out"
expect_run "xtrm: '??' takes no .." 255 $'Can\'t find \'??\'.\nLinux Path Invalid\n' \
    XTLS_FD0="$FLOPPY" xtrm -q -s/dev/fd0 '/??'
e2fsck_clean "e2fsck after the refused xtrm" "$FLOPPY"

section "paths up to 4095 characters"
# 14 directories of 255-byte names, then a file: 14 * 256 + 1 + 5 characters.
deep=""
commands=""
for k in $(seq 1 14); do
    component=$(printf "%0255d" "$k")
    commands+="mkdir $deep/$component"$'\n'
    deep+="/$component"
done
debugfs_do "$FLOPPY" "$commands"
printf 'deep\n' >"$E2E_TMP/deep.txt"
file_path="$deep/f.txt"
xt XTLS_FD0="$FLOPPY" xtput -q -s/dev/fd0 "$E2E_TMP/deep.txt" "$file_path"
assert_status "xtput to a path of ${#file_path} characters" 0
xt XTLS_FD0="$FLOPPY" xtcat -s/dev/fd0 "$file_path"
assert_run "xtcat reads it back" 0 $'deep\n'
pad=$(printf "%0$((4095 - ${#deep} - 1))d" 0)
xt XTLS_FD0="$FLOPPY" xtls -s/dev/fd0 "$deep/$pad"
assert_stdout_starts "a path of exactly 4095 characters is taken" "Can't find '"
xt XTLS_FD0="$FLOPPY" xtls -s/dev/fd0 "$deep/${pad}0"
assert_run "4096 characters are refused" 255 "Linux path too long (at most 4095 characters): $deep/${pad}0"$'\n'
xt XTLS="$deep" XTLS_FD0="$FLOPPY" xtcat -s/dev/fd0 f.txt
assert_run "XTLS of ${#deep} characters" 0 $'deep\n'
e2fsck_clean "e2fsck after the deep xtput" "$FLOPPY"

section "directory times follow each added and removed entry"
debugfs_do "$FLOPPY" "mkdir times
sif times mtime 20000101000000
sif times ctime 20000101000000"
printf 'x\n' >"$E2E_TMP/x.txt"
# ctime and mtime in seconds ("0x65a0b1c2" or "0x65a0b1c2:00000000" in stat).
dir_times() {
    local t
    for t in $(dbg "stat /times" | grep -E '^ *(ctime|mtime):' | awk '{print $2}'); do
        printf '%d ' "${t%%:*}"
    done
}
for step in add remove; do
    before=$(date +%s)
    if [[ $step == add ]]; then
        xt XTLS_FD0="$FLOPPY" xtput -q -s/dev/fd0 "$E2E_TMP/x.txt" /times/x.txt
    else
        xt XTLS_FD0="$FLOPPY" xtrm -q -s/dev/fd0 /times/x.txt
    fi
    after=$(date +%s)
    assert_status "$step an entry" 0
    ok=1
    for t in $(dir_times); do
        ((t >= before && t <= after)) || ok=0
    done
    read -r -a got <<<"$(dir_times)"
    assert_eq "$step: ctime and mtime of the directory are the time of the change (${got[*]})" "1 2" "$ok ${#got[@]}"
    e2fsck_clean "e2fsck after $step" "$FLOPPY"
done

section "progress line through a pseudo-terminal"
# on_terminal FILE COMMAND...: runs the command with standard output and
# error on a pseudo-terminal (script(1)); what the terminal got goes to FILE.
on_terminal() {
    local file=$1
    shift
    local command
    printf -v command '%q ' "$@"
    timeout -k 5 120 script -qec "$command" /dev/null </dev/null >"$file" 2>&1
}
if command -v script >/dev/null; then
    BIG=$E2E_TMP/big.img
    make_volume "$BIG" 16384 "-r 1 -b 4096 -O none" ""
    head -c $((6 * 1024 * 1024 + 5)) /dev/urandom >"$E2E_TMP/six.bin"
    debugfs_do "$BIG" "write $E2E_TMP/six.bin six.bin"
    export XTLS_FD0=$BIG
    on_terminal "$E2E_TMP/tty.out" "$XTLS_BIN_DIR/xtcat" -q -s/dev/fd0 /six.bin "$E2E_TMP/six.out"
    # -q answers the overwrite question; a quiet copy shows nothing.
    assert_true "xtcat -q: the copy is whole" cmp -s "$E2E_TMP/six.bin" "$E2E_TMP/six.out"
    assert_eq "xtcat -q: no progress line" "0" "$(grep -c 'MiB of' "$E2E_TMP/tty.out")"
    rm -f "$E2E_TMP/six.out"
    on_terminal "$E2E_TMP/tty.out" "$XTLS_BIN_DIR/xtcat" -s/dev/fd0 /six.bin "$E2E_TMP/six.out"
    assert_true "xtcat: the copy is whole" cmp -s "$E2E_TMP/six.bin" "$E2E_TMP/six.out"
    assert_true "xtcat: the line counts up to the total" grep -qa $'\r6.0 MiB of 6.0 MiB  [0-9.]* MiB/s  0:00 left' "$E2E_TMP/tty.out"
    # The last thing on the terminal blanks the line and returns to its start.
    tail_bytes=$(tail -c 2 "$E2E_TMP/tty.out" | od -An -c | tr -s ' ')
    assert_eq "xtcat: the line is cleared at the end" " \r" "$tail_bytes"
    # Contents on the same screen: no line across them.
    on_terminal "$E2E_TMP/tty.out" "$XTLS_BIN_DIR/xtcat" -s/dev/fd0 /six.bin
    assert_eq "xtcat to the screen: no progress line" "0" "$(grep -ac 'MiB of' "$E2E_TMP/tty.out")"
    # xtput: the confirmation answered on the terminal, then the line.
    printf 'y' | timeout -k 5 120 script -qec \
        "$(printf '%q ' "$XTLS_BIN_DIR/xtput" -s/dev/fd0 "$E2E_TMP/six.bin" /six.in)" /dev/null >"$E2E_TMP/tty.out" 2>&1
    assert_true "xtput: the line counts up to the total" grep -qa $'\r6.0 MiB of 6.0 MiB  [0-9.]* MiB/s  0:00 left' "$E2E_TMP/tty.out"
    assert_eq "xtput: the copy reads back whole" "$(sha256sum <"$E2E_TMP/six.bin")" \
        "$(debugfs -R "cat /six.in" "$BIG" 2>/dev/null | sha256sum)"
    e2fsck_clean "e2fsck after xtput with the progress line" "$BIG"
    # Standard error not a terminal: nothing there.
    rm -f "$E2E_TMP/six.out"
    xt XTLS_FD0="$BIG" xtcat -s/dev/fd0 /six.bin "$E2E_TMP/six.out"
    assert_eq "stderr not a terminal: no progress line" "" "$(cat "$XT_ERR")"
    unset XTLS_FD0
else
    skip "script(1) is not installed"
fi

section "holes: whole blocks of zeros stay unallocated, as debugfs write leaves them"
# Each source goes to one volume with xtput and to a twin with debugfs write;
# both must take the same blocks and read back the same.
make_volume "$E2E_TMP/holes.img" 8192 "-r 0 -b 1024 -O none" ""
cp "$E2E_TMP/holes.img" "$E2E_TMP/twin.img"
src=$E2E_TMP/src
mkdir -p "$src"
# make_source NAME SIZE [OFFSET TEXT]...: TEXT written at each OFFSET, the
# rest a hole (dd seeks past the end), the file cut or grown to SIZE.
make_source() {
    local file=$src/$1 size=$2
    shift 2
    : >"$file"
    while (($#)); do
        printf '%s' "$2" | dd of="$file" bs=1 seek="$1" conv=notrunc status=none
        shift 2
    done
    truncate -s "$size" "$file"
}
kib_of() { printf "$1%.0s" $(seq 1 1024); }
{ kib_of a; head -c 4096 /dev/zero; kib_of b; } >"$src/dense_zeros"  # zeros written out
make_source sparse $((300 * 1024 + 10)) 0 "$(kib_of a)" $((300 * 1024)) bbbbbbbbbb  # past the single map
make_source tail_hole $((70 * 1024)) 0 "$(kib_of a)"                # a hole to the end
make_source all_zeros $((100 * 1024))
make_source partial 3005 0 "$(printf 'a%.0s' $(seq 1 1000))" 3000 ccccc  # a zero block between
make_source far $((600 * 1024 + 1)) 0 x $(((12 + 256) * 1024 + 5)) y $((600 * 1024)) z  # a map1 skipped
make_source gigabyte $((1 << 30)) 5 q $(((1 << 30) - 3)) end        # through the triple map
for name in dense_zeros sparse tail_hole all_zeros partial far gigabyte; do
    xt XTLS_FD0="$E2E_TMP/holes.img" xtput -q -s/dev/fd0 "$src/$name" "/$name"
    assert_status "xtput $name" 0
    debugfs -w -R "write $src/$name $name" "$E2E_TMP/twin.img" >/dev/null 2>&1
    blocks() { debugfs -R "stat /$name" "$1" 2>/dev/null | grep -o 'Blockcount: [0-9]*'; }
    assert_eq "$name: the blocks debugfs write takes" "$(blocks "$E2E_TMP/twin.img")" "$(blocks "$E2E_TMP/holes.img")"
    assert_eq "$name: reads back identical" "$(sha256sum <"$src/$name")" \
        "$(debugfs -R "cat /$name" "$E2E_TMP/holes.img" 2>/dev/null | sha256sum)"
    xt XTLS_FD0="$E2E_TMP/holes.img" xtcat -q -s/dev/fd0 "/$name" "$E2E_TMP/back"
    assert_true "$name: xtcat reads it back identical" cmp -s "$src/$name" "$E2E_TMP/back"
done
e2fsck_clean "e2fsck after the writes with holes" "$E2E_TMP/holes.img"
if command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null; then
    XTLS_FD0="$E2E_TMP/holes.img" strace -f -e trace=lseek -o "$E2E_TMP/strace" \
        "$XTLS_BIN_DIR/xtput" -q -s/dev/fd0 "$src/gigabyte" /gigabyte2 >/dev/null 2>&1
    assert_true "the source's holes are found with SEEK_DATA, not read" grep -q SEEK_DATA "$E2E_TMP/strace"
    e2fsck_clean "e2fsck after the traced write" "$E2E_TMP/holes.img"
else
    skip "strace cannot trace here"
fi
if can_loop_mount; then
    mnt=$E2E_TMP/mnt
    loop_mount "$E2E_TMP/holes.img" "$mnt"
    for name in sparse far gigabyte; do
        assert_true "$name: the Linux driver reads it identical" cmp -s "$src/$name" "$mnt/$name"
    done
    loop_umount "$mnt"
else
    skip "loop mounts are refused here"
fi

section "hints: a read-only image file"
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
    make_volume "$E2E_TMP/ro.img" 1440 "-r 0 -b 1024 -O none" ""
    chmod 0444 "$E2E_TMP/ro.img"
    chmod a+x "$E2E_TMP"  # the other user reaches the image and the source
    sum=$(image_sum "$E2E_TMP/ro.img")
    xt XTLS_FD0="$E2E_TMP/ro.img" "$(command -v setpriv)" --reuid=65534 --regid=65534 --clear-groups \
        "$XTLS_BIN_DIR/xtput" -q -s/dev/fd0 "$E2E_TMP/x.txt" /x.txt
    assert_stdout_starts "the write-protect message" "Write Error 3h in Write Disk - Disk is write protected !"
    assert_eq "one hint names the read-only image" \
        "xtls: the image file is read-only: $E2E_TMP/ro.img (Permission denied)" "$(cat "$XT_ERR")"
    image_unchanged "the image is unchanged" "$E2E_TMP/ro.img" "$sum"
else
    skip "the read-only case needs root and setpriv (to run as another user)"
fi

section "hints: an image cut short"
# A diskette whose volume says 2048 blocks, cut to 400 KiB behind a file
# that lies past the cut.
make_volume "$E2E_TMP/cut.img" 2048 "-r 0 -b 1024 -O none" ""
head -c 1500000 /dev/urandom >"$E2E_TMP/big.bin"
debugfs_do "$E2E_TMP/cut.img" "write $E2E_TMP/big.bin big.bin"
truncate -s 400K "$E2E_TMP/cut.img"
xt XTLS_FD0="$E2E_TMP/cut.img" xtcat -s/dev/fd0 /big.bin "$E2E_TMP/out.bin"
assert_run "reading past the cut: the partition message" 255 $'You cannot access ABOVE the Linux partition.\n'
assert_eq "the hint tells where the image and the volume end" \
    "xtls: the image ends at sector 800, the partition at sector 4096" "$(cat "$XT_ERR")"
# A hard disk whose partition table names sectors the image does not have.
make_volume "$E2E_TMP/part.img" 2048 "-r 0 -b 1024 -O none" ""
debugfs_do "$E2E_TMP/part.img" "write $E2E_TMP/big.bin big.bin"
DISK=$E2E_TMP/disk.img
"$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 16 --sectors 63 --primary "83:auto:2048K" \
    --fill "1:$E2E_TMP/part.img" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
truncate -s $(((63 + 1008) * 512)) "$DISK"
xt XTLS_HD0="$DISK" xtcat -q -s/dev/hda1 /big.bin "$E2E_TMP/out.bin"
assert_run "a cut hard disk: the partition message" 255 $'You cannot access ABOVE the Linux partition.\n'
assert_eq "the hint tells where the image and the partition end" \
    "xtls: the image ends at sector 1071, the partition at sector 4159" "$(cat "$XT_ERR")"

finish
