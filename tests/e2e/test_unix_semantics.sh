#!/usr/bin/env bash
# What a user of a Unix shell expects of the commands: patterns pick the
# names bash's globbing picks (xtls, xtcat, xtmod and xtrm each act on
# exactly those), xtrm names what it will delete before it asks, a pipe
# from xtcat into xtput on the same image, listing times as ls -lc shows
# them in two zones, new files rw-r--r--, xtmod's change time, xtput into
# a directory, xtcat keeping holes, a quiet end when the reader of the
# output goes away, directories listed as ls lists them, options refused
# or ended with "--", and the hints beside misleading messages. Each image
# is a bare ext4 volume (drive /dev/hda without a partition); e2fsck -fn
# after every write.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

export LC_ALL=C.UTF-8
HOST=$E2E_TMP/host
mkdir -p "$HOST/d"
dbg() { debugfs -R "$2" "$1" 2>/dev/null; }
# The names of a directory on a volume, one a line: as stored, and sorted
# bytewise without "." and "..".
stored_names() { dbg "$1" "ls -p $2" | awk -F/ 'NF > 5 { print $6 }'; }
names_on() { stored_names "$1" "$2" | awk '$0 != "." && $0 != ".."' | LC_ALL=C sort; }
mode_of() { dbg "$1" "stat $2" | grep -o 'Mode: *[0-7]*' | grep -o '[0-7]*$'; }
ctime_of() { printf '%d' "$(dbg "$1" "stat $2" | grep -o 'ctime: 0x[0-9a-f]*' | cut -d' ' -f2)"; }

# ------------------------------------------------------------ patterns

# Names that the DOS rules took wrongly, UTF-8 and one that is not UTF-8,
# dotfiles, and names holding the pattern characters themselves.
for name in 'снимок_001.txt' 'x_delete_me.txt' notes.txt ps.txt a.tar.gz resolv.conf 'a*b' 'a?b' axb \
    '[x]' x .hidden .hidden.txt Фото фото 'a\b' ab README 7z e.txt '-dash' $'\xff\xfe.bin'; do
    printf '%s\n' "$name" >"$HOST/d/$name"
done
mkdir "$HOST/d/conf.d" "$HOST/l"
ln -s ../d/conf.d "$HOST/l/lnk"
PATTERNS=(
    '*delete_me.txt' '*notes*' '*otes.txt' '*.gz' '*conf' '*conf*' '*' '?' '????' '?????.txt'
    '[a-c]*' '[!a-c]*' '[^a-c]*' '[]x[]*' '[[]x]' 'a\*b' 'a?b' '.*' '\.h*' '*.txt' '[[:digit:]]*'
    '[фФ]ото' '??.bin' '*\\*' '*[!.]' 'no*such'
)
# What bash picks in the host's copy of the directory, one a line, sorted.
shell_picks() { (cd "$HOST/d" && shopt -s nullglob && eval "for f in $1; do printf '%s\n' \"\$f\"; done") | LC_ALL=C sort; }
# Of those, the ones that are no directory.
files_of() { while IFS= read -r f; do [[ -d $HOST/d/$f ]] || printf '%s\n' "$f"; done; }

BASE=$E2E_TMP/base.img
truncate -s 8M "$BASE"
mke2fs -q -F -t ext4 -b 1024 -I 256 -d "$HOST" "$BASE" >"$E2E_TMP/.mke2fs" 2>&1 || fatal "mke2fs -d: $(cat "$E2E_TMP/.mke2fs")"
IMG=$E2E_TMP/work.img
on() { xt XTLS_HD0="$IMG" "$@"; }
# A shell command line run on an image, with the program's names on PATH.
shell_on() { xt XTLS_HD0="$1" PATH="$XTLS_BIN_DIR:$PATH" /bin/bash -c "$2"; }

section "patterns pick what bash picks, in every command"
for pattern in "${PATTERNS[@]}"; do
    want=$(shell_picks "$pattern")
    want_files=$(files_of <<<"$want")
    cp "$BASE" "$IMG"
    # xtls: the names listed (the last field; no name here holds a blank).
    on xtls "/d/$pattern"
    if [[ -z $want ]]; then
        assert_run "xtls '$pattern': nothing picked" 255 "Can't find '$pattern'."$'\nLinux Path Invalid\n'
        continue
    fi
    assert_eq "xtls '$pattern'" "$want" "$(awk '{ print $NF }' "$XT_OUT" | LC_ALL=C sort)"
    # xtcat: every picked file copied out under its own name.
    rm -rf "$E2E_TMP/out" && mkdir "$E2E_TMP/out"
    (cd "$E2E_TMP/out" && xt XTLS_HD0="$IMG" xtcat -q "/d/$pattern" .)
    assert_eq "xtcat '$pattern'" "$want_files" "$(ls -A "$E2E_TMP/out" | LC_ALL=C sort)"
    # xtmod: exactly the picked entries get mode 600.
    on xtmod -f600 "/d/$pattern"
    assert_status "xtmod '$pattern'" 0
    changed=$(dbg "$IMG" "ls -p /d" | awk -F/ 'NF > 5 && $3 ~ /600$/ { print $6 }' | LC_ALL=C sort)
    assert_eq "xtmod '$pattern' changed" "$want" "$changed"
    e2fsck_clean "e2fsck after xtmod '$pattern'" "$IMG"
    # xtrm: exactly the picked files are gone.
    on xtrm -q "/d/$pattern"
    gone=$(LC_ALL=C comm -23 <(names_on "$BASE" /d) <(names_on "$IMG" /d))
    assert_eq "xtrm '$pattern' deleted" "$want_files" "$gone"
    e2fsck_clean "e2fsck after xtrm '$pattern'" "$IMG"
done

section "xtrm names what it will delete, then asks"
cp "$BASE" "$IMG"
XT_STDIN=n on xtrm '/d/*.txt'
# The names as the directory holds them, those the pattern picks.
picked_in_order() { stored_names "$BASE" /d | grep -aFx -f <(files_of <<<"$(shell_picks "$1")") | sed 's|^|/d/|'; }
question=$'\nXTPUT is experimental. It may destroy your files or even your disk!\nUSE AT YOUR OWN RISK! XTPUT will set your filesystem to \'not clear\'\nOn most installations, this will cause an automatic run of fsck when\nyou boot up Linux. If not, run fsck (e2fsck) manually!\n\nDo you really want to continue [Y/N] ?  '
assert_run "'n': the names, the question, nothing deleted" 255 \
    "Delete $(picked_in_order '*.txt' | wc -l) files: $(picked_in_order '*.txt' | tr '\n' ' ' | sed 's/ $//')"$'\n'"$question"
image_unchanged "'n' leaves the image" "$IMG" "$(image_sum "$BASE")"
XT_STDIN=y on xtrm '/d/[!.]*'
many=$(picked_in_order '[!.]*')
assert_stdout_starts "more than ten: the directory refused, the first ten names and the count" \
    "Cannot delete directory conf.d"$'\n'"Delete $(wc -l <<<"$many") files: $(head -n 10 <<<"$many" | tr '\n' ' ')and $(($(wc -l <<<"$many") - 10)) more"$'\n'
assert_status "'y' deletes the files, the directory refused" 255
assert_eq "only the dotfiles and the directory are left" $'.hidden\n.hidden.txt\nconf.d' "$(names_on "$IMG" /d)"
e2fsck_clean "e2fsck after xtrm of many" "$IMG"

# ------------------------------------------------------------ writing

section "xtcat piped into xtput on the same image"
vol=$E2E_TMP/pipe.img
truncate -s 64M "$vol"
mke2fs -q -F -t ext4 "$vol" >/dev/null 2>&1 || fatal "mke2fs"
head -c 3000000 /dev/urandom >"$HOST/big"
debugfs_do "$vol" "write $HOST/big big"
# Before, xtput waited for the image while xtcat waited for the pipe.
XT_TIMEOUT=60 shell_on "$vol" 'xtcat /big | xtput -q /dev/stdin /big2; echo "${PIPESTATUS[*]}"'
assert_run "the pipe completes" 0 $'0 0\n'
assert_true "/big2 holds /big" cmp "$HOST/big" <(debugfs_cat "$vol" /big2)
e2fsck_clean "e2fsck after the pipe" "$vol"

section "new files rw-r--r--, xtput into a directory"
cp "$BASE" "$IMG"
printf 'one\n' >"$HOST/new.txt"
on xtput -q "$HOST/new.txt" /d/new.txt
assert_eq "no -f: mode 644" 0644 "$(mode_of "$IMG" /d/new.txt)"
on xtput -q -f750 "$HOST/new.txt" /d/x750
assert_eq "-f750 as given" 0750 "$(mode_of "$IMG" /d/x750)"
on xtput -q "$HOST/new.txt" /d/conf.d
assert_status "onto /d/conf.d" 0
on xtput -q "$HOST/big" /d/conf.d/
assert_status "onto /d/conf.d/" 0
assert_eq "both inside, under their own names" $'big\nnew.txt' "$(names_on "$IMG" /d/conf.d)"
assert_true "the content is the source's" cmp "$HOST/big" <(debugfs_cat "$IMG" /d/conf.d/big)
on xtput -q "$HOST/new.txt" /d/conf.d
assert_run "a name taken inside is refused" 255 "Linux-file '/d/conf.d/new.txt' exists - can't overwrite - please delete first"$'\n'
e2fsck_clean "e2fsck after xtput" "$IMG"

section "xtmod sets the change time; without -f, -u or -g it is refused"
cp "$BASE" "$IMG"
debugfs_do "$IMG" "sif /d/ps.txt ctime 200001010000"
before=$(date +%s)
on xtmod -u7 /d/ps.txt
after=$(date +%s)
ctime=$(ctime_of "$IMG" /d/ps.txt)
assert_true "ctime is the time of the change" test "$ctime" -ge "$before" -a "$ctime" -le "$after"
assert_true "its nanoseconds are 0" grep -q 'ctime: 0x[0-9a-f]*:00000000' <(dbg "$IMG" "stat /d/ps.txt")
e2fsck_clean "e2fsck after xtmod" "$IMG"
sum=$(image_sum "$IMG")
on xtmod /d/ps.txt
assert_run "no option" 255 $'nothing to change: give -f, -u or -g\n'
image_unchanged "the refused xtmod changed nothing" "$IMG" "$sum"

section "hints beside misleading messages"
small=$E2E_TMP/small.img
truncate -s 1M "$small"
mke2fs -q -F -t ext2 -b 1024 "$small" >/dev/null 2>&1 || fatal "mke2fs"
sum=$(image_sum "$small")
xt XTLS_HD0="$small" xtput -q "$HOST/big" /big
assert_run "a copy that does not fit" 255 $'Disk full no more blocks free - could not completely copy file\n'
assert_true "the hint: nothing written, blocks needed and free" \
    grep -qx 'xtls: nothing was written: the file needs [0-9]* blocks, the volume has [0-9]* free' "$XT_ERR"
image_unchanged "nothing was written" "$small" "$sum"
xt XTLS_HD0="$BASE" xtcat /d/x "$E2E_TMP/no/such/dir/out"
assert_true "a destination that cannot be made: the host's reason" \
    grep -qF "cannot create '$E2E_TMP/no/such/dir/out': No such file or directory" "$XT_ERR"

# ------------------------------------------------------------ reading

section "xtcat to a file keeps holes and unwritten extents"
sparse=$E2E_TMP/sparse.img
truncate -s 64M "$sparse"
mke2fs -q -F -t ext4 "$sparse" >/dev/null 2>&1 || fatal "mke2fs"
truncate -s 0 "$HOST/sp"
printf 'head' | dd of="$HOST/sp" conv=notrunc status=none
printf 'middle' | dd of="$HOST/sp" bs=1 seek=5000000 conv=notrunc status=none
truncate -s 30000000 "$HOST/sp"
debugfs_do "$sparse" "write $HOST/sp sp
fallocate /sp 2000 2999"
rm -f "$E2E_TMP/sp.out"
xt XTLS_HD0="$sparse" xtcat /sp "$E2E_TMP/sp.out"
assert_run "xtcat /sp to a file" 0 ""
assert_true "it reads back the same" cmp "$HOST/sp" "$E2E_TMP/sp.out"
assert_true "it ends in a hole: its size is set" test "$(stat -c %s "$E2E_TMP/sp.out")" = 30000000
# 30 MB with two blocks of data (and 1,000 unwritten ones): a few KiB.
assert_true "the holes stayed holes" test "$(du -k "$E2E_TMP/sp.out" | cut -f1)" -lt 64

section "a reader that goes away ends the run quietly"
shell_on "$sparse" 'xtcat /sp | head -c 4; echo " ${PIPESTATUS[0]}"'
assert_run "xtcat | head: the status of SIGPIPE" 0 "head 141"$'\n'
assert_eq "... and nothing on standard error" "" "$(cat "$XT_ERR")"
# Far more lines than a pipe holds: the reader is gone before they are written.
shell_on "$BASE" 'xtls $(printf "/d/ %.0s" {1..400}) | head -n 1 >/dev/null; echo "${PIPESTATUS[0]}"'
assert_run "xtls | head" 0 $'141\n'

# ------------------------------------------------------------ listing

section "listing times as ls -lc shows them, in two zones"
cp "$BASE" "$IMG"
debugfs_do "$IMG" "sif /d/ps.txt ctime 20240701123456
sif /d/x ctime 20241231235959"
line_time() { awk '{ print $5, $6, $7, $8, $9 }' "$XT_OUT"; }
mounted=
if can_loop_mount; then
    loop_mount "$IMG" "$E2E_TMP/mnt" ro
    mounted=yes
else
    skip "loop mounts refused: times compared with debugfs's ctime only"
fi
for zone in UTC Asia/Kolkata America/New_York; do
    for name in ps.txt x; do
        on TZ="$zone" xtls "/d/$name"
        want=$(TZ=$zone date -d "@$(ctime_of "$IMG" "/d/$name")" '+%a %b %d %H:%M:%S %Y')
        assert_eq "$zone: /d/$name as debugfs's ctime" "$want" "$(line_time)"
        if [[ -n $mounted ]]; then
            want=$(TZ=$zone ls -lc --time-style='+%a %b %d %H:%M:%S %Y' "$E2E_TMP/mnt/d/$name" | awk '{ print $6, $7, $8, $9, $10 }')
            assert_eq "$zone: /d/$name as ls -lc of the kernel's mount" "$want" "$(line_time)"
        fi
    done
done
[[ -z $mounted ]] || loop_umount "$E2E_TMP/mnt"

section "directories as ls lists them; several paths; -d"
# The names of a listing, one word each, blank lines and headings kept.
listed() { awk 'NF == 0 { print "" } NF == 1 { print } NF > 1 { print $NF }' "$XT_OUT"; }
on xtls /d/conf.d
assert_eq "a directory named without '/': its entries" $'.\n..' "$(listed)"
on xtls -d /d/conf.d
assert_eq "-d: the entry itself" "conf.d" "$(listed)"
on xtls -d /d/conf.d/
assert_eq "-d with '/': the entry itself" "conf.d" "$(listed)"
on xtls /l/lnk
assert_status "a symbolic link" 0
assert_eq "... lists its own line, as ls -l does" "lrwxrwxrwx lnk -> ../d/conf.d" "$(awk '{ print $1, $(NF - 2), $(NF - 1), $NF }' "$XT_OUT")"
on xtls /l/lnk/
assert_eq "with '/': the entries of what it leads to" $'.\n..' "$(tail -n 2 "$XT_OUT" | awk '{ print $NF }')"
on xtls /d/conf.d /d/x /d/e.txt /
assert_status "several paths" 0
assert_eq "names first, then each directory behind a heading" \
    "$(printf 'x\ne.txt\n\n/d/conf.d:\n.\n..\n\n/:\n')"$'\n'"$(stored_names "$IMG" /)" "$(listed)"
on xtls /nothing /d/conf.d
assert_status "a path that fails" 255
assert_stdout_starts "... says so first" "Can't find 'nothing'."$'\nLinux Path Invalid\n'
assert_true "... and the others are still listed" grep -qx '/d/conf.d:' "$XT_OUT"

section "options: unknown ones refused, '--' ends them"
sum=$(image_sum "$IMG")
for name in xtls xtcat xtmod xtrm; do
    on "$name" -x /d/x
    assert_run "$name -x" 255 "$name: unknown option '-x' ($name --help lists them)"$'\n'
done
on xtls --hlep
assert_run "xtls --hlep" 255 $'xtls: unknown option \'--hlep\' (xtls --help lists them)\n'
on xtput -q --force "$HOST/new.txt" /d/f
assert_run "xtput --force" 255 $'xtput: unknown option \'--force\' (xtput --help lists them)\n'
image_unchanged "refused options change nothing" "$IMG" "$sum"
on xtls -- /d/-dash
assert_status "xtls -- /d/-dash" 0
on XTLS=/d xtcat -- -dash
assert_run "xtcat -- -dash (a relative path)" 0 $'-dash\n'
on xtrm -q -- /d/-dash
assert_status "xtrm -q -- /d/-dash" 0
assert_true "it is gone" bash -c "! debugfs -R 'stat /d/-dash' '$IMG' 2>&1 | grep -q 'Inode:'"
e2fsck_clean "e2fsck after xtrm --" "$IMG"

finish
