#!/usr/bin/env bash
# Deleting a file: xtrm on a bare volume image (served as a diskette) and on
# the same volume in a partition of a hard disk, against debugfs "rm" and
# e2rm (e2tools), each on a fresh copy of the same volume, each flushing to
# stable storage before it ends; on a revision-0 volume with 1 KiB blocks, an
# ext2 volume with 4 KiB blocks and an ext4 volume of today's defaults
# (reported as not measured, with its message, while xtrm fails there).
#
#   bench/bench_delete.sh           builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...      uses the xtls in DIR instead
#   RUNS=N                          timed runs per tool (default 11; median shown)
#   FILE_MIB=N                      the size of the file deleted (default 30)
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-11}
FILE_MIB=${FILE_MIB:-30}
bench_start delete
XTRM=$XTLS_BIN_DIR/xtrm

head -c $((FILE_MIB * 1048576)) /dev/urandom >"$WORK/data"

fresh() {
    rm -f "$WORK/run.vol" "$WORK/run.disk"
    if [[ $1 == part ]]; then cp "$WORK/$2.disk" "$WORK/run.disk"; else cp "$WORK/$2.vol" "$WORK/run.vol"; fi
    sync
}

run_tool() {
    case $1 in
        bare | part) xt "$1" run "$XTRM" -q /big >/dev/null ;;
        debugfs) debugfs -w -R "rm /big" "$WORK/run.vol" >/dev/null 2>&1 ;;
        e2rm) e2rm "$WORK/run.vol:/big" ;;
    esac
}

# The file is gone and the volume clean.
check() {
    local image=$WORK/run.vol
    [[ $1 == part ]] && image="$WORK/run.disk?offset=$PART_OFFSET"
    debugfs -R "stat /big" "$image" 2>&1 | grep -q 'File not found' && e2fsck -fn "$image" >/dev/null 2>&1
}

tools=(bare part debugfs)
have e2rm && tools+=(e2rm)
prepare() { fresh "$1" "$2"; }
run_case() { run_tool "$1"; }
summary=()
echo "Deleting a $FILE_MIB MiB file; median of $RUNS runs."
have e2rm || echo "note: e2rm (Debian package e2tools) is not installed; that peer is left out."
kinds=("1k:-r 0 -b 1024 -O none" "4k:-b 4096 -O none" "ext4:-b 4096")
for entry in "${kinds[@]}"; do
    kind=${entry%%:*}
    type=ext2
    [[ $kind == ext4 ]] && type=ext4
    make_pair "$kind" $((FILE_MIB + 10)) "${entry#*:}" "$type"
    debugfs -w -R "write $WORK/data big" "$WORK/$kind.vol" >/dev/null 2>&1
    fill_pair "$kind"
    if ! failure=$(fails_on "$XTRM" "$kind" -q /big); then
        echo
        echo "== $kind (mke2fs -t $type ${entry#*:}): not measured, xtrm fails: $failure"
        summary+=("delete_${kind}=skipped")
        continue
    fi
    for tool in "${tools[@]}"; do
        fresh "$tool" "$kind"
        run_tool "$tool"
        check "$tool" || { echo "$tool on $kind: the file is still there or the volume is damaged" >&2; exit 1; }
    done
    measure "$kind" "${tools[@]}"
    peer=$(best_of "${TIME[debugfs]}" "${TIME[e2rm]:-}")
    echo
    echo "== $kind (mke2fs -t $type ${entry#*:})"
    time_table "$peer" "${tools[@]}"
    summary+=("delete_${kind}_bare/peer=$(ratio "${TIME[bare]}" "$peer")"
        "delete_${kind}_part/peer=$(ratio "${TIME[part]}" "$peer")")
done
echo
ratios "${summary[@]}"
