#!/usr/bin/env bash
# Writers and readers started at the same moment on one hard-disk image:
# four xtput (different names), one xtrm, xtcat of existing files and of a
# file being written, xtls of the directory they all work in. The image lock
# serializes them: every command succeeds, `e2fsck -fn` finds nothing, every
# written file reads back byte-identical, and each reader sees the directory
# either before or after each writer, never in between (a listing names every
# file that was there, sizes are final sizes; a file read is read whole).
# Several rounds, on a revision-0 volume and on today's layout with an
# indexed directory.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

PART_START=63
ROUNDS=${XTLS_CONCURRENCY_ROUNDS:-4}

host_file() { head -c "$2" /dev/urandom >"$E2E_TMP/$1"; echo "$E2E_TMP/$1"; }

# new_base KIB MKE2FS_OPTIONS DEBUGFS_COMMANDS: BASE, a hard disk holding one
# Linux partition with that volume.
new_base() {
    local vol=$E2E_TMP/vol.img
    BASE=$E2E_TMP/base.img
    make_volume "$vol" "$1" "$2"
    printf '%s\n' "$3" >"$E2E_TMP/.commands"
    debugfs -w -f "$E2E_TMP/.commands" "$vol" >"$E2E_TMP/.debugfs" 2>&1 ||
        fatal "debugfs: $(cat "$E2E_TMP/.debugfs")"
    [[ -z ${4:-} ]] || e2fsck -fyD "$vol" >/dev/null 2>&1
    "$XTLS_BIN_DIR/mkdisk" "$BASE" --heads 16 --sectors 63 --primary "83:auto:${1}K" \
        --fill "1:$vol" >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
    rm -f "$vol"
    e2fsck -fn "$(in_disk "$BASE" $PART_START)" >/dev/null 2>&1 || fatal "base image is not clean"
}

old1=$(host_file old1 5000)
old2=$(host_file old2 300000)
old3=$(host_file old3 1200000)
victim=$(host_file victim 70000)
W_NAMES=(w1 w2 w3 w4)
W_FILES=("$(host_file w1 200000)" "$(host_file w2 1000000)" "$(host_file w3 50000)" "$(host_file w4 2500000)")
OLD_NAMES=(old1 old2 old3)
OLD_FILES=("$old1" "$old2" "$old3")

fill="mkdir d
write $old1 d/old1
write $old2 d/old2
write $old3 d/old3
write $victim d/victim"

# Size of every file a listing may show, when it shows it: its final size.
declare -A FINAL_SIZE=([old1]=5000 [old2]=300000 [old3]=1200000 [victim]=70000
    [w1]=200000 [w2]=1000000 [w3]=50000 [w4]=2500000)

# check_listing DESC FILE: the listing of /d/ names ".", "..", every old file,
# maybe the victim and any of the new files, each with its final size.
check_listing() {
    local desc=$1 out=$2 line name size problems=() seen=" "
    while IFS= read -r line; do
        # Mode, owner, group, size, five words of time, the name.
        read -r _ _ _ size _ _ _ _ _ name <<<"$line"
        seen+="$name "
        case "$name" in
            . | ..) ;;
            *)
                if [[ -z ${FINAL_SIZE[$name]+set} ]]; then
                    problems+=("unexpected entry: $line")
                elif [[ $size != "${FINAL_SIZE[$name]}" ]]; then
                    problems+=("size $size, not ${FINAL_SIZE[$name]}: $line")
                fi
                ;;
        esac
    done <"$out"
    for name in . .. "${OLD_NAMES[@]}"; do
        [[ $seen == *" $name "* ]] || problems+=("$name missing")
    done
    if ((${#problems[@]} == 0)); then pass "$desc"; else fail "$desc" "${problems[@]}"; fi
}

WAITS=0
# round LABEL: every command on a fresh copy of BASE, started together.
round() {
    local label=$1 image=$E2E_TMP/run.img part start=$E2E_TMP/.start dir=$E2E_TMP/round
    cp --sparse=always "$BASE" "$image"
    part=$(in_disk "$image" $PART_START)
    rm -rf "$dir" "$start"
    mkdir -p "$dir"

    # launch NAME PROGRAM ARG...: waits for the start file, then runs.
    local pids=() names=()
    launch() {
        local name=$1 prog=$2
        shift 2
        (
            while [[ ! -e $start ]]; do sleep 0.01; done
            XTLS_HD0=$image exec timeout -k 5 120 "$XTLS_BIN_DIR/$prog" "$@" </dev/null \
                >"$dir/$name.out" 2>"$dir/$name.err"
        ) &
        pids+=($!)
        names+=("$name")
    }
    local i
    for i in 0 1 2 3; do launch "put${W_NAMES[$i]}" xtput -q "${W_FILES[$i]}" "/d/${W_NAMES[$i]}"; done
    launch rm xtrm -q /d/victim
    for i in 0 1 2; do launch "cat${OLD_NAMES[$i]}" xtcat "/d/${OLD_NAMES[$i]}"; done
    launch catw2 xtcat /d/w2
    launch catvictim xtcat /d/victim
    launch ls1 xtls /d/
    launch ls2 xtls /d/
    # Everyone polls for the start file: they set off within 10 ms.
    sleep 0.3
    : >"$start"

    local k status statuses=()
    for k in "${!pids[@]}"; do
        wait "${pids[$k]}"
        status=$?
        statuses+=("${names[$k]}=$status")
    done
    WAITS=$((WAITS + $(cat "$dir"/*.err | grep -c 'waiting for another process')))
    if grep -qE '^(==[0-9]+==ERROR|SUMMARY: (Address|Undefined|Leak)Sanitizer)|runtime error:' "$dir"/*.err; then
        fail "$label: sanitizer report" "$(grep -h -m 5 -E 'ERROR|runtime error' "$dir"/*.err)"
    fi

    local want_status=() got_status=()
    for k in "${!names[@]}"; do
        case "${names[$k]}" in
            catw2 | catvictim) ;;
            *) want_status+=("${names[$k]}=0") got_status+=("${statuses[$k]}") ;;
        esac
    done
    assert_eq "$label: writers and readers all succeed" "${want_status[*]}" "${got_status[*]}"
    for i in 0 1 2 3; do
        assert_eq "$label: xtput ${W_NAMES[$i]} prints nothing" "" "$(cat "$dir/put${W_NAMES[$i]}.out")"
    done
    assert_eq "$label: xtrm prints nothing" "" "$(cat "$dir/rm.out")"
    for i in 0 1 2; do
        assert_file_eq "$label: xtcat of ${OLD_NAMES[$i]} reads its bytes" "${OLD_FILES[$i]}" "$dir/cat${OLD_NAMES[$i]}.out"
    done
    # A file being written or deleted: read whole, or not found at all.
    local file expect
    for file in w2 victim; do
        expect=${W_FILES[1]}
        [[ $file == victim ]] && expect=$victim
        if cmp -s "$dir/cat$file.out" "$expect"; then
            pass "$label: xtcat of $file read it whole"
        # The message takes standard error, beside the host's lock hints.
        elif [[ ! -s "$dir/cat$file.out" &&
            $(grep -v '^xtls: ' "$dir/cat$file.err") == "Can't find '$file'."$'\n'"Linux Path Invalid" ]]; then
            pass "$label: xtcat of $file found it absent"
        else
            fail "$label: xtcat of $file: neither whole nor absent" "$(head -c 200 "$dir/cat$file.out" "$dir/cat$file.err" | cat -v)"
        fi
    done
    check_listing "$label: first listing is consistent" "$dir/ls1.out"
    check_listing "$label: second listing is consistent" "$dir/ls2.out"

    e2fsck_clean "$label: e2fsck" "$part"
    for i in 0 1 2 3; do
        debugfs_cat "$part" "/d/${W_NAMES[$i]}" >"$E2E_TMP/.cat"
        assert_file_eq "$label: ${W_NAMES[$i]} reads back" "${W_FILES[$i]}" "$E2E_TMP/.cat"
    done
    for i in 0 1 2; do
        debugfs_cat "$part" "/d/${OLD_NAMES[$i]}" >"$E2E_TMP/.cat"
        assert_file_eq "$label: ${OLD_NAMES[$i]} unchanged" "${OLD_FILES[$i]}" "$E2E_TMP/.cat"
    done
    if debugfs -R "stat /d/victim" "$part" 2>&1 | grep -q 'File not found'; then
        pass "$label: the victim is gone"
    else
        fail "$label: the victim is still there"
    fi
}

section "revision 0, 1 KiB blocks"
new_base 16384 "" "$fill"
for ((r = 1; r <= ROUNDS; r++)); do round "revision 0, round $r"; done

section "today's layout, indexed directory"
indexed="$fill"
for i in $(seq 1 120); do indexed+=$'\n'"write /dev/null d/x$i"; done
new_base 16384 "-O dir_index" "$indexed" index
debugfs -R "stat /d" "$(in_disk "$BASE" $PART_START)" 2>/dev/null | grep -q 'Flags: 0x1000' ||
    fatal "the directory is not indexed"
for i in $(seq 1 120); do FINAL_SIZE[x$i]=0; done
for ((r = 1; r <= ROUNDS / 2; r++)); do round "indexed, round $r"; done

echo
echo "     rounds: $((ROUNDS + ROUNDS / 2)), 11 commands each; waits on the image lock seen: $WAITS"
finish
