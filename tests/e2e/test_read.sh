#!/usr/bin/env bash
# xtcat on mke2fs-made revision-0 volumes: contents byte for byte as
# debugfs "cat" gives them, to standard output and to files, from 0 bytes to
# 40 MiB, sparse files, links, wildcards with "." as destination, the
# overwrite question, write failures and refusals. The image never changes.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

PART_START=63  # the partition starts on the second track (16 heads, 63 sectors)
HOST=$E2E_TMP/host
OUTDIR=$E2E_TMP/out
mkdir -p "$HOST" "$OUTDIR"

# Contents: every size that ends a block, a piece of 48 blocks or a level of
# the block map, plus 40 MiB.
sizes=(0 1 1023 1024 1025 12288 12289 49151 49152 49153 274432 274433 1048576 41943040)
for s in "${sizes[@]}"; do
    head -c "$s" /dev/urandom >"$HOST/f$s"
done
# Sparse files: holes in the middle, at the start, at the end, and a hole
# that covers a whole indirect map.
truncate -s 3M "$HOST/sparse_mid"
printf 'head' | dd of="$HOST/sparse_mid" conv=notrunc status=none
printf 'tail' | dd of="$HOST/sparse_mid" bs=1 seek=2621440 conv=notrunc status=none
truncate -s 100K "$HOST/sparse_start"
printf 'late' | dd of="$HOST/sparse_start" bs=1 seek=90000 conv=notrunc status=none
printf 'early' >"$HOST/sparse_end"
truncate -s 70000 "$HOST/sparse_end"
printf 'line one\nline two\n' >"$HOST/text"

commands=""
for s in "${sizes[@]}"; do commands+="write $HOST/f$s f$s"$'\n'; done
commands+="write $HOST/sparse_mid sparse_mid
write $HOST/sparse_start sparse_start
write $HOST/sparse_end sparse_end
mkdir d
cd d
write $HOST/f1025 a.txt
mkdir sub
write $HOST/text b.txt
mknod tty c 5 0
symlink up ../f1024
write $HOST/f12289 c.txt
cd /
symlink abs /d/b.txt
symlink rel d/a.txt
symlink loop loop
symlink dangling /nothing
mkdir s
write $HOST/text s/STDOUT
mknod blk b 7 0
mkdir e
cd e
symlink alink ../d/b.txt
write $HOST/text t.txt
symlink dlink /d
cd /"

vol=$E2E_TMP/vol.img
make_volume "$vol" 49152 "" "$commands"
DISK=$E2E_TMP/disk.img
"$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 16 --sectors 63 --primary "83:auto:49152K" \
    --fill "1:$vol" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
rm -f "$vol"
PART=$(in_disk "$DISK" $PART_START)
SUM=$(image_sum "$DISK")

rd() { xt XTLS_HD0="$DISK" xtcat "$@"; }
want() { debugfs_cat "$PART" "$1" >"$E2E_TMP/.want_file"; }

# ---------------------------------------------------------------- contents

section "contents to standard output and to files"
for name in "${sizes[@]/#/f}" sparse_mid sparse_start sparse_end; do
    want "/$name"
    rd "/$name"
    assert_status "/$name to standard output: status 0" 0
    assert_file_eq "/$name to standard output" "$E2E_TMP/.want_file" "$XT_OUT"
    rd "/$name" "$OUTDIR/$name"
    assert_run "/$name to a file: status 0, nothing said" 0 ""
    assert_file_eq "/$name to a file" "$E2E_TMP/.want_file" "$OUTDIR/$name"
done
rm -f "$OUTDIR"/*
assert_true "the sparse file has holes" \
    bash -c "debugfs -R 'stat /sparse_mid' '$PART' 2>/dev/null | grep -q 'Blockcount: [0-9]\{1,2\}$'"
assert_true "the 40 MiB file is what was written" cmp "$HOST/f41943040" <(debugfs_cat "$PART" /f41943040)

section "a diskette"
FLOPPY=$E2E_TMP/floppy.img
make_volume "$FLOPPY" 1440 "" "write $HOST/f274433 big
write $HOST/text text"
for name in big text; do
    want_floppy=$(debugfs_cat "$FLOPPY" "/$name" | sha256sum)
    xt XTLS_FD0="$FLOPPY" XTDISK=/dev/fd0 xtcat "/$name"
    assert_status "diskette /$name: status 0" 0
    assert_eq "diskette /$name" "$want_floppy" "$(sha256sum <"$XT_OUT")"
done

section "links as the path"
want /d/b.txt
rd /abs
# Contents on standard output: the message goes to standard error.
assert_run "absolute link" 0 "$(cat "$E2E_TMP/.want_file")
"
assert_eq "absolute link: the message on standard error" "SYMLINK found -> /d/b.txt" "$(cat "$XT_ERR")"
want /d/a.txt
rd /rel "$OUTDIR/rel"
assert_run "relative link to a file" 0 "SYMLINK found -> d/a.txt
"
assert_file_eq "relative link: the target's contents" "$E2E_TMP/.want_file" "$OUTDIR/rel"
want /f1024
rd /d/up
assert_status "link to ../: status 0" 0
assert_file_eq "link to ../" "$E2E_TMP/.want_file" "$XT_OUT"
assert_eq "link to ../: the message on standard error" "SYMLINK found -> ../f1024" "$(cat "$XT_ERR")"

# --------------------------------------------------------------- wildcards

section "wildcard with . as destination"
mkdir -p "$OUTDIR/w"
pushd "$OUTDIR/w" >/dev/null || fatal "cd"
rd '/d/*' .
assert_run "/d/* .: further directory and device passed over, link followed" 0 \
    "/d/sub is a directory, cannot be read or deleted
/d/tty is a block or character device, cannot be read or deleted
SYMLINK found -> ../f1024
"
assert_eq "/d/* .: the files made" "a.txt b.txt c.txt up" "$(echo *)"
for name in a.txt b.txt c.txt; do
    want "/d/$name"
    assert_file_eq "/d/* .: $name" "$E2E_TMP/.want_file" "$name"
done
want /f1024
assert_file_eq "/d/* .: the link's file, named after the link" "$E2E_TMP/.want_file" up
rm -f ./*
want /s/STDOUT
rd /s/STDOUT .
assert_status "a Linux file named STDOUT with . goes to standard output" 0
assert_file_eq "STDOUT: contents on standard output" "$E2E_TMP/.want_file" "$XT_OUT"
assert_eq "STDOUT: no file made" "" "$(ls -A)"
popd >/dev/null || fatal "cd"

section "wildcard whose first match is a link"
mkdir -p "$OUTDIR/e"
pushd "$OUTDIR/e" >/dev/null || fatal "cd"
rd '/e/*' .
assert_run "/e/* .: the first link followed, every further match taken" 0 \
    "SYMLINK found -> ../d/b.txt
SYMLINK found -> /d
/e/dlink is a directory, cannot be read or deleted
"
assert_eq "/e/* .: the files made" "alink t.txt" "$(echo *)"
want /d/b.txt
assert_file_eq "/e/* .: the first link's file, named after the link" "$E2E_TMP/.want_file" alink
want /e/t.txt
assert_file_eq "/e/* .: t.txt" "$E2E_TMP/.want_file" t.txt
rm -f ./*
rd '/e/d*' .
assert_run "/e/d*: its one match leads to a directory, nothing copied" 255 \
    "SYMLINK found -> /d
/e/dlink is a directory, cannot be read or deleted
"
assert_eq "/e/d*: no file made" "" "$(ls -A)"
popd >/dev/null || fatal "cd"

section "wildcard to one file: a question for every further match"
target=$OUTDIR/all
q="File '$target' exists, overwrite? [Y/N]  "
XT_STDIN=$'y\ny\n' rd '/d/*.txt' "$target"
assert_run "two questions, each answered y" 0 "$q$q"
want /d/c.txt
assert_file_eq "the last match stays" "$E2E_TMP/.want_file" "$target"
XT_STDIN=$'y\nn\n' rd '/d/*.txt' "$target"
assert_run "the second question answered n" 255 "$q${q}Could not copy file '/d/*.txt' to '$target'
"
want /d/a.txt
assert_file_eq "the first match stays written" "$E2E_TMP/.want_file" "$target"
rm -f "$target"

# ------------------------------------------------------ overwrite question

section "overwrite question"
target=$OUTDIR/old
q="File '$target' exists, overwrite? [Y/N]  "
refusal="Could not copy file '/d/b.txt' to '$target'
"
want /d/b.txt
for answer in y Y; do
    printf 'old contents, longer than the new ones............\n' >"$target"
    XT_STDIN="$answer"$'\n' rd /d/b.txt "$target"
    assert_run "answered $answer" 0 "$q"
    assert_file_eq "answered $answer: replaced" "$E2E_TMP/.want_file" "$target"
done
printf 'old\n' >"$target"
for answer in n x $'\n'; do
    XT_STDIN="$answer"$'\n' rd /d/b.txt "$target"
    assert_run "answered $(printf %q "$answer")" 255 "$q$refusal"
    assert_eq "answered $(printf %q "$answer"): file kept" "old" "$(cat "$target")"
done
XT_STDIN='' rd /d/b.txt "$target"
assert_run "end of input" 255 "$q$refusal"
rd -q /d/b.txt "$target"
assert_run "-q: no question" 0 ""
assert_file_eq "-q: replaced" "$E2E_TMP/.want_file" "$target"
ln -sf "$OUTDIR/nowhere" "$OUTDIR/dangling"
rd /d/b.txt "$OUTDIR/dangling"
assert_run "a dangling host link counts as an existing file" 255 \
    "File '$OUTDIR/dangling' exists, overwrite? [Y/N]  Could not copy file '/d/b.txt' to '$OUTDIR/dangling'
"
rm -f "$target" "$OUTDIR/dangling"

# --------------------------------------------------------------- failures

section "write failures"
rd -q /f274433 /dev/full
assert_run "a full device" 255 \
    "Error Writing DOS File /dev/full  written 0 Byte  should write 49152 Byte - Probably disk full
"
env XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtcat" /f274433 >/dev/full 2>/dev/null
assert_eq "standard output on a full device: status 255" 255 "$?"
env XTLS_HD0="$DISK" "$XTLS_BIN_DIR/xtcat" /f41943040 2>"$E2E_TMP/.pipe_err" | head -c 10 >/dev/null
assert_eq "standard output into a closed pipe: ended by SIGPIPE, as cat" 141 "${PIPESTATUS[0]}"
assert_eq "... without a word" "" "$(cat "$E2E_TMP/.pipe_err")"
# A file size limit makes a write fall short part way.
# shellcheck disable=SC2016 # expanded by the inner shell
xt XTLS_HD0="$DISK" /bin/bash -c 'ulimit -f 20; trap "" XFSZ; exec "$0" "$@"' \
    "$XTLS_BIN_DIR/xtcat" /f274433 "$OUTDIR/limited"
assert_run "a file size limit: the short write is named" 255 \
    "Error Writing DOS File $OUTDIR/limited  written 20480 Byte  should write 49152 Byte - Probably disk full
"
assert_true "a file size limit: the bytes written stay" cmp -n 20480 "$OUTDIR/limited" "$HOST/f274433"
rd /d/b.txt "$OUTDIR/no/such/dir/x"
assert_run "a file that cannot be created" 255 "Error creating long filename
Problem opening second argument file (DOS file) /d/b.txt $OUTDIR/no/such/dir/x
"

section "refusals"
xt XTLS_HD0="$DISK" xtcat /d
assert_run "a directory" 255 ""
assert_eq "a directory: the message on standard error" "/d is a directory, cannot be read or deleted" "$(cat "$XT_ERR")"
# xtcat to standard output: nothing there but contents, the messages on
# standard error.
while IFS='|' read -r desc path message; do
    xt XTLS_HD0="$DISK" xtcat "$path"
    assert_run "$desc" 255 ""
    assert_eq "$desc: the messages on standard error" "$(printf '%b' "$message")" "$(cat "$XT_ERR")"
done <<'CASES'
a directory with a trailing /|/d/|/d/ is a directory, cannot be read or deleted
a character device|/d/tty|/d/tty is a block or character device, cannot be read or deleted
a block device|/blk|/blk is a block or character device, cannot be read or deleted
a missing file|/d/nope|Can't find 'nope'.\nLinux Path Invalid
a dangling link|/dangling|SYMLINK found -> /nothing\nCan't find 'nothing'.\nLinux Path Invalid
CASES
expect_run "no path" 255 "You must specify a source filename (help: xtcat -h  or xtput -h)
" XTLS_HD0="$DISK" xtcat
xt XTLS_HD0="$DISK" xtcat /loop
assert_status "a link to itself" 255
assert_true "a link to itself: stopped with a message" grep -q 'Too many levels of symbolic links' "$XT_ERR"

image_unchanged "the image is unchanged after every read" "$DISK" "$SUM"
finish
