#!/usr/bin/env bash
# xtls.exe under wine64 against the Linux build: each row runs the same
# command with both, each on its own copy of the same files (a bare
# volume, an MBR disk and a GPT disk; ext2 and ext4), in a directory of its
# own so that every path is the same relative text. Compared: the status,
# standard output (CR LF of the text mode read as LF; the contents xtcat
# writes byte for byte), the program's own lines on standard error, and
# every file afterwards, images included, byte for byte. e2fsck -fn after
# every writing row.
#
# Needs XTLS_WIN_BIN_DIR (the Windows build) and a WINEPREFIX made for the
# run: tools/windows.sh sets both. Skipped otherwise.
. "$(dirname "$0")/lib.sh"

WIN_BIN=${XTLS_WIN_BIN_DIR:-}
[[ -n $WIN_BIN && -f $WIN_BIN/xtls.exe ]] || skip_all "no Windows build: tools/windows.sh builds it and runs this table"
WINE=${XTLS_WINE:-/usr/lib/wine/wine64}
[[ -x $WINE ]] || WINE=$(command -v wine64 || true)
[[ -n $WINE && -x $WINE ]] || skip_all "wine64 is not installed"
[[ -n ${WINEPREFIX:-} ]] || skip_all "WINEPREFIX is not set: tools/windows.sh makes a throwaway one"
command -v sgdisk >/dev/null || skip_all "sgdisk (gdisk) is not installed"
export WINEDEBUG=-all

LIN=$E2E_TMP/lin
WIN=$E2E_TMP/win
mkdir -p "$LIN" "$WIN"

# ------------------------------------------------------------ the images

# A small tree for every volume: text, binary with a hole, a subdirectory,
# Unicode names, and names Windows cannot hold.
head -c 70000 /dev/urandom >"$E2E_TMP/random.bin"
printf 'hello from linux\nline two\n' >"$E2E_TMP/hello.txt"
printf 'unicode contents\n' >"$E2E_TMP/uni.txt"
tree_commands="write $E2E_TMP/hello.txt hello.txt
write $E2E_TMP/random.bin random.bin
mkdir dir
write $E2E_TMP/hello.txt dir/one.txt
write $E2E_TMP/uni.txt dir/gr$(printf '\xc3\xbc\xc3\x9f').txt
write $E2E_TMP/uni.txt dir/$(printf '\xe6\x97\xa5\xe6\x9c\xac').txt
write $E2E_TMP/hello.txt dir/a:b
write $E2E_TMP/hello.txt dir/aux.c
write $E2E_TMP/hello.txt dir/trail.
write $E2E_TMP/hello.txt sparse
sif sparse size 3000000"

make_volume "$LIN/bare.img" 4096 "-r 1 -b 1024 -O none" "$tree_commands"
make_volume "$E2E_TMP/ext2.img" 8192 "-b 1024" "$tree_commands"
truncate -s 16M "$E2E_TMP/ext4.img"
mke2fs -q -F -t ext4 -b 4096 "$E2E_TMP/ext4.img" >"$E2E_TMP/.mke2fs" 2>&1 || fatal "mke2fs ext4: $(cat "$E2E_TMP/.mke2fs")"
debugfs_do "$E2E_TMP/ext4.img" "$tree_commands"
make_disk "$LIN/mbr.img" 64 16 63 --primary 83:auto:8M --primary 83:auto:16M \
    --fill "1:$E2E_TMP/ext2.img" --fill "2:$E2E_TMP/ext4.img"
truncate -s 40M "$LIN/gpt.img"
sgdisk -n 1:2048:+4M -t 1:0700 -n 2:0:+16M -t 2:8300 "$LIN/gpt.img" >"$E2E_TMP/.sgdisk" 2>&1 ||
    fatal "sgdisk: $(cat "$E2E_TMP/.sgdisk")"
# Where a partition starts, as the table says.
start_of() { sfdisk --dump "$1" 2>/dev/null | sed -n "s|^$1$2 *: *start= *\([0-9]*\),.*|\1|p"; }
MBR1=$(start_of "$LIN/mbr.img" 1)
MBR2=$(start_of "$LIN/mbr.img" 2)
GPT2=$(start_of "$LIN/gpt.img" 2)
[[ -n $MBR1 && -n $MBR2 && -n $GPT2 ]] || fatal "cannot read the partition tables back"
put_volume "$LIN/gpt.img" "$GPT2" "$E2E_TMP/ext4.img"
printf 'from the host\n' >"$LIN/host.txt"
printf 'gr\xc3\xbc\xc3\x9fe\n' >"$LIN/$(printf 'gr\xc3\xbc\xc3\x9f').txt"
cp -a "$LIN/." "$WIN/"

# ------------------------------------------------------------ one row

# Standard output and error as compared: text lines end in LF; the hint
# lines of the host layer ("xtls: ...") name host errors in the host's
# words, so only their number counts.
text_of() { tr -d '\r' <"$1"; }
own_lines() { tr -d '\r' <"$1" | grep -v '^xtls: ' || true; }
hint_count() { grep -c '^xtls: ' "$1" || true; }

# row DESC KIND NAME ARG...: KIND is "text" (output compared as text),
# "data" (output compared byte for byte) or "write" (text, and the images
# checked by e2fsck -fn). ROW_ENV holds the drive variables of the row.
row() {
    local desc=$1 kind=$2 name=$3
    shift 3
    local attempt start end lin_status win_status
    for attempt in 1 2 3; do
        # Both sides start from the same files.
        rm -rf "$WIN" && cp -a "$LIN" "$WIN"
        cp -a "$LIN" "$E2E_TMP/lin.before"
        start=$(date +%s)
        (cd "$WIN" && if [[ -n ${ROW_STDIN:-} ]]; then cat "$ROW_STDIN"; fi |
            timeout -k 5 120 env TZ=UTC0 "${ROW_ENV[@]}" "$WINE" "$WIN_BIN/$name.exe" "$@") \
            >"$E2E_TMP/.out.win" 2>"$E2E_TMP/.err.win" </dev/null
        win_status=$?
        (cd "$LIN" && if [[ -n ${ROW_STDIN:-} ]]; then cat "$ROW_STDIN"; fi |
            timeout -k 5 120 env TZ=UTC0 "${ROW_ENV[@]}" "$XTLS_BIN_DIR/$name" "$@") \
            >"$E2E_TMP/.out.lin" 2>"$E2E_TMP/.err.lin" </dev/null
        lin_status=$?
        end=$(date +%s)
        # A change stamps the time in seconds: both runs must fall in one
        # second for the images to agree; else the row is run again.
        if [[ $kind != write || $start == "$end" ]] || diff -rq "$LIN" "$WIN" >/dev/null; then
            rm -rf "$E2E_TMP/lin.before"
            break
        fi
        rm -rf "$LIN" && mv "$E2E_TMP/lin.before" "$LIN"
        ((attempt < 3)) || { skip "$desc: the two runs never fell into one second"; return; }
    done
    local problems=()
    [[ $lin_status == "$win_status" ]] || problems+=("status: linux $lin_status, windows $win_status")
    if [[ $kind == data ]]; then
        cmp -s "$E2E_TMP/.out.lin" "$E2E_TMP/.out.win" || problems+=("standard output differs (bytes)")
    elif [[ $(text_of "$E2E_TMP/.out.lin") != "$(text_of "$E2E_TMP/.out.win")" ]]; then
        problems+=("standard output differs:$(diff <(text_of "$E2E_TMP/.out.lin") <(text_of "$E2E_TMP/.out.win") | head -n 20)")
    fi
    [[ $(own_lines "$E2E_TMP/.err.lin") == "$(own_lines "$E2E_TMP/.err.win")" ]] ||
        problems+=("standard error differs:$(diff <(own_lines "$E2E_TMP/.err.lin") <(own_lines "$E2E_TMP/.err.win") | head -n 20)")
    [[ $(hint_count "$E2E_TMP/.err.lin") == "$(hint_count "$E2E_TMP/.err.win")" ]] ||
        problems+=("hint lines: linux $(hint_count "$E2E_TMP/.err.lin"), windows $(hint_count "$E2E_TMP/.err.win")")
    local files
    files=$(diff -rq "$LIN" "$WIN" 2>&1) || problems+=("files differ: $files")
    if ((${#problems[@]} == 0)); then
        pass "$desc"
    else
        fail "$desc" "$(printf '%s\n' "${problems[@]}")"
        sed 's/^/     windows stderr: /' "$E2E_TMP/.err.win" | head -n 5
    fi
    if [[ $kind == write ]]; then
        local image
        for image in bare.img; do e2fsck_clean "$desc: $image clean" "$WIN/$image"; done
        e2fsck_clean "$desc: mbr ext2 clean" "$(in_disk "$WIN/mbr.img" "$MBR1")"
        e2fsck_clean "$desc: mbr ext4 clean" "$(in_disk "$WIN/mbr.img" "$MBR2")"
        e2fsck_clean "$desc: gpt ext4 clean" "$(in_disk "$WIN/gpt.img" "$GPT2")"
    fi
}

ROW_ENV=(XTLS_FD0=bare.img XTLS_HD0=mbr.img XTLS_HD1=gpt.img)
ROW_STDIN=

uni=$(printf 'gr\xc3\xbc\xc3\x9f')
nihon=$(printf '\xe6\x97\xa5\xe6\x9c\xac')

section "listings"
row "partitions of the MBR disk" text xtls -part
row "partitions of the GPT disk" text xtls -s/dev/hdb -part
row "bare ext2 root" text xtls -s/dev/fd0 /
row "MBR ext2 directory with Unicode names" text xtls -s/dev/hda1 /dir
row "MBR ext4 root" text xtls -s/dev/hda2 /
row "GPT ext4 by entry" text xtls -s/dev/hdb2 /dir
row "a Unicode argument" text xtls -s/dev/hda1 "/dir/$uni.txt"
row "a wildcard" text xtls -s/dev/hda2 '/dir/*.txt'

section "copies out"
row "to a file" text xtcat -s/dev/fd0 /hello.txt out.txt
row "binary to a file" text xtcat -s/dev/hda2 /random.bin out.bin
row "a sparse file to a file" text xtcat -s/dev/hda1 /sparse sparse.out
row "to standard output, binary" data xtcat -s/dev/hda2 /random.bin
row "text to standard output, no CR added" data xtcat -s/dev/hdb2 /hello.txt
row "under a Unicode name" text xtcat -s/dev/hda1 "/dir/$nihon.txt" "$nihon-copy.txt"
row "a wildcard under the Linux names" text xtcat -q -s/dev/hda2 '/dir/*.txt' .

section "refusals"
row "no such file" text xtcat -s/dev/fd0 /missing out.txt
row "no such partition" text xtls -s/dev/hda7 /
row "an unknown option" text xtls -z /
row "no drive" text xtls -s/dev/hdd /
row "a directory for xtcat" text xtcat -s/dev/fd0 /dir out.txt

section "changes"
row "copy in from a file" write xtput -q -s/dev/fd0 host.txt /put.txt
row "copy in to ext4 on MBR" write xtput -q -s/dev/hda2 host.txt /dir/put.txt
row "copy in to ext4 on GPT" write xtput -q -s/dev/hdb2 host.txt /put.txt
row "copy in of a Unicode host name" write xtput -q -s/dev/hda1 "$uni.txt" "/$uni-in.txt"
row "xtmod" write xtmod -q -s/dev/hda1 -f600 -u1000 /hello.txt
row "xtrm" write xtrm -q -s/dev/hda2 /dir/one.txt
row "xtrm of a missing file" write xtrm -q -s/dev/fd0 /nothing
printf 'piped in\n' >"$E2E_TMP/piped.txt"
ROW_STDIN=$E2E_TMP/piped.txt
row "copy in from a pipe" write xtput -q -s/dev/hda2 /dev/stdin /piped.txt
ROW_STDIN=

section "only on Windows"
# The Linux run copies every name; xtls.exe refuses the ones Windows cannot
# hold, by name, and copies the rest.
rm -f "$WIN"/*.c "$WIN"/a:b "$WIN"/trail.
(cd "$WIN" && env TZ=UTC0 "${ROW_ENV[@]}" "$WINE" "$WIN_BIN/xtcat.exe" -q -s/dev/hda1 '/dir/*' .) \
    >"$E2E_TMP/.out.win" 2>"$E2E_TMP/.err.win" </dev/null
status=$?
assert_eq "a wildcard with unholdable names ends 0 (others copied)" 0 "$status"
for name in a:b aux.c trail.; do
    assert_true "'$name' named as refused" grep -q "Cannot copy '$name' under that name" "$E2E_TMP/.out.win"
done
assert_true "the Unicode names copied" test -f "$WIN/$nihon.txt" -a -f "$WIN/$uni.txt"
assert_true "their contents" cmp -s "$WIN/$nihon.txt" "$E2E_TMP/uni.txt"
(cd "$WIN" && env TZ=UTC0 "${ROW_ENV[@]}" "$WINE" "$WIN_BIN/xtcat.exe" -q -s/dev/hda1 '/dir/aux.c' .) \
    >"$E2E_TMP/.out.win" 2>"$E2E_TMP/.err.win" </dev/null
assert_eq "only an unholdable name: status 255" 255 "$?"
assert_true "the rule is named" grep -q "Windows keeps the names CON" "$E2E_TMP/.out.win"

# A whole tree: the names Windows cannot hold are named as not made, the
# rest is copied, and the run ends with 255.
(cd "$WIN" && env TZ=UTC0 "${ROW_ENV[@]}" "$WINE" "$WIN_BIN/xtcat.exe" -r -s/dev/hda1 /dir tree) \
    >"$E2E_TMP/.out.win" 2>"$E2E_TMP/.err.win" </dev/null
assert_eq "xtcat -r with unholdable names: status" 255 "$?"
for name in a:b aux.c trail.; do
    assert_true "xtcat -r: '$name' named as not made" grep -q "Cannot make 'tree/$name': Windows" "$E2E_TMP/.err.win"
done
assert_true "xtcat -r: the other files" cmp -s "$WIN/tree/one.txt" "$E2E_TMP/hello.txt"
assert_true "xtcat -r: a Unicode name" cmp -s "$WIN/tree/$nihon.txt" "$E2E_TMP/uni.txt"
assert_eq "xtcat -r: nothing else made" "3" "$(find "$WIN/tree" -type f | wc -l)"

# The name of the program, in any case and without ".exe".
cp "$WIN_BIN/xtls.exe" "$WIN/XTCAT.EXE"
(cd "$WIN" && env TZ=UTC0 "${ROW_ENV[@]}" "$WINE" "$WIN/XTCAT.EXE" -s/dev/fd0 /hello.txt) \
    >"$E2E_TMP/.out.win" 2>"$E2E_TMP/.err.win" </dev/null
assert_true "XTCAT.EXE reads as xtcat" cmp -s "$E2E_TMP/.out.win" "$E2E_TMP/hello.txt"

section "a copy in stopped by a console control event"
# Under a terminal wine gives the program a console and turns SIGINT into
# the console's Ctrl-C event; strace sends it on entry to a chosen write of
# the image, amid the data.
STRACE=$(command -v strace || true)
if [[ -z $STRACE ]] || ! command -v script >/dev/null ||
    ! "$STRACE" -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=1 true >/dev/null 2>&1; then
    skip "Ctrl-C under wine: strace cannot inject signals here, or script(1) is missing"
else
    head -c 20M /dev/urandom >"$E2E_TMP/twenty.bin"
    truncate -s 64M "$E2E_TMP/stop.img"
    mke2fs -q -F -t ext4 "$E2E_TMP/stop.img" >/dev/null 2>&1 || fatal "mke2fs stop.img"
    debugfs_do "$E2E_TMP/stop.img" "mkdir d"
    # The program's writes of the image: those of the busiest process.
    cp --sparse=always "$E2E_TMP/stop.img" "$E2E_TMP/count.img"
    (cd "$E2E_TMP" && XTLS_FD0=count.img "$STRACE" -f -qq -o "$E2E_TMP/.trace" -e trace=pwrite64 \
        "$WINE" "$WIN_BIN/xtput.exe" -q -s/dev/fd0 twenty.bin /d/new) </dev/null >/dev/null 2>&1
    writes=$(grep 'pwrite64(' "$E2E_TMP/.trace" | awk '{print $1}' | sort | uniq -c | sort -rn | awk 'NR == 1 {print $1}')
    ((${writes:-0} > 10)) || fatal "xtput.exe of 20 MiB made ${writes:-no} writes"
    cat >"$E2E_TMP/stop.sh" <<EOF
cd "$E2E_TMP" || exit 99
XTLS_FD0=stop.img "$STRACE" -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGINT:when=$((writes / 2)) \\
    "$WINE" "$WIN_BIN/xtput.exe" -q -s/dev/fd0 twenty.bin /d/new >.out.stop 2>.err.stop </dev/null
echo \$? >.status.stop
EOF
    timeout -k 5 120 script -qc "bash '$E2E_TMP/stop.sh'" /dev/null </dev/null >/dev/null 2>&1
    status=$(cat "$E2E_TMP/.status.stop" 2>/dev/null)
    # Where wine has no console to give, the signal ends the process as a
    # signal (status 128 + 2) before Windows code sees it: nothing to test.
    # Any other end is the program's.
    if [[ $status == 130 ]]; then
        skip "Ctrl-C under wine: wine ended the process by the signal, no console event was made"
    else
        assert_eq "stopped amid the data: status" 255 "$status"
        assert_eq "stopped amid the data: message" "Interrupted: nothing was changed" "$(text_of "$E2E_TMP/.out.stop")"
        e2fsck_clean "stopped amid the data: e2fsck" "$E2E_TMP/stop.img"
        if debugfs -R "stat /d/new" "$E2E_TMP/stop.img" 2>&1 | grep -q "not found"; then
            pass "stopped amid the data: /d/new is gone"
        else
            fail "stopped amid the data: /d/new is there"
        fi
    fi
fi

finish
