#!/usr/bin/env bash
# Copying a file into an ext2 volume: xtput onto a bare volume image (served
# as a diskette) and onto the same volume in a partition of a hard disk,
# against debugfs "write" and e2cp (e2tools) on the same fresh volume, with
# `dd conv=fsync` writing the same bytes to a plain file as the floor; on a
# revision-0 volume with 1 KiB blocks, an ext2 volume with 4 KiB blocks and
# an ext4 volume of today's defaults (reported as not measured, with its
# message, while xtput fails there).
# Every tool brings what it wrote to stable storage before it ends. Then one
# large copy (BIG_MIB) against dd, and xtput's peak memory for both sizes.
#
#   bench/bench_write.sh            builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...      uses the xtls in DIR instead
#   RUNS=N                          timed runs per tool (default 5; median shown)
#   FILE_MIB=N BIG_MIB=N            the file sizes (default 30 and 1024)
#
# Each run starts from a fresh copy of the image, synced before the clock starts.
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-5}
FILE_MIB=${FILE_MIB:-30}
BIG_MIB=${BIG_MIB:-1024}
bench_start write e2fsck dd
XTPUT=$XTLS_BIN_DIR/xtput

head -c $((FILE_MIB * 1048576)) /dev/urandom >"$WORK/src"

fresh() {
    local tool=$1 kind=$2
    rm -f "$WORK/run.vol" "$WORK/run.disk" "$WORK/run.plain"
    case $tool in
        part) cp --sparse=always "$WORK/$kind.disk" "$WORK/run.disk" ;;
        dd) ;;
        *) cp --sparse=always "$WORK/$kind.vol" "$WORK/run.vol" ;;
    esac
    sync
}

# run_tool TOOL SOURCE: copies SOURCE to /d/f of the fresh image.
run_tool() {
    case $1 in
        bare | part) xt "$1" run "$XTPUT" -q "$2" /d/f >/dev/null ;;
        debugfs) debugfs -w -R "write $2 d/f" "$WORK/run.vol" >/dev/null 2>&1 ;;
        e2cp) e2cp "$2" "$WORK/run.vol:/d/f" ;;
        dd) dd if="$2" of="$WORK/run.plain" bs=1M conv=fsync status=none ;;
    esac
}

# The file as written, read back by debugfs, and e2fsck on the volume.
check() {
    local image=$WORK/run.vol
    [[ $1 == part ]] && image="$WORK/run.disk?offset=$PART_OFFSET"
    [[ $1 == dd ]] && { cmp -s "$WORK/run.plain" "$2"; return; }
    debugfs -R "dump /d/f $WORK/back" "$image" >/dev/null 2>&1
    cmp -s "$WORK/back" "$2" && e2fsck -fn "$image" >/dev/null 2>&1
}

tools=(bare part debugfs)
have e2cp && tools+=(e2cp)
tools+=(dd)
declare -A BIG
prepare() { fresh "$1" "$2"; }
run_case() { run_tool "$1" "$WORK/src"; }
summary=()

kinds=("1k:-r 0 -b 1024 -O none" "4k:-b 4096 -O none" "ext4:-b 4096")
echo "Copying a $FILE_MIB MiB file in; median of $RUNS runs."
have e2cp || echo "note: e2cp (Debian package e2tools) is not installed; that peer is left out."
for entry in "${kinds[@]}"; do
    kind=${entry%%:*}
    type=ext2
    [[ $kind == ext4 ]] && type=ext4
    make_pair "$kind" $((FILE_MIB + 18)) "${entry#*:}" "$type"
    debugfs -w -R "mkdir d" "$WORK/$kind.vol" >/dev/null 2>&1
    fill_pair "$kind"
    if ! failure=$(fails_on "$XTPUT" "$kind" -q "$WORK/src" /d/f); then
        echo
        echo "== $kind (mke2fs -t $type ${entry#*:}): not measured, xtput fails: $failure"
        summary+=("write_${kind}=skipped")
        continue
    fi
    for tool in "${tools[@]}"; do  # every tool writes the right bytes and leaves a clean volume
        fresh "$tool" "$kind"
        run_tool "$tool" "$WORK/src"
        check "$tool" "$WORK/src" || { echo "$tool on $kind: wrong contents or a damaged volume" >&2; exit 1; }
    done
    measure "$kind" "${tools[@]}"
    peer=$(best_of "${TIME[debugfs]}" "${TIME[e2cp]:-}")
    echo
    echo "== $kind (mke2fs -t $type ${entry#*:})"
    time_table "$peer" "${tools[@]}"
    summary+=("write_${kind}_bare/peer=$(ratio "${TIME[bare]}" "$peer")"
        "write_${kind}_part/peer=$(ratio "${TIME[part]}" "$peer")"
        "write_${kind}_bare/part=$(ratio "${TIME[bare]}" "${TIME[part]}")"
        "write_${kind}_bare/dd=$(ratio "${TIME[bare]}" "${TIME[dd]}")"
        "write_${kind}_part/dd=$(ratio "${TIME[part]}" "${TIME[dd]}")")
done

# One large copy onto a partition with 4 KiB blocks, against dd, and the peak
# memory of xtput for both sizes: it must not grow with the file.
echo
echo "== $BIG_MIB MiB onto a partition, 4 KiB blocks (one run each)"
head -c $((BIG_MIB * 1048576)) /dev/urandom >"$WORK/big"
make_pair big $((BIG_MIB + BIG_MIB / 16 + 16)) "-b 4096 -O none"
debugfs -w -R "mkdir d" "$WORK/big.vol" >/dev/null 2>&1
fill_pair big
rm -f "$WORK/big.vol"
for tool in dd part; do  # part last: its image is checked
    fresh "$tool" big
    BIG[$tool]=$(time_us run_tool "$tool" "$WORK/big")
done
check part "$WORK/big" || { echo "xtput: wrong contents or a damaged volume ($BIG_MIB MiB)" >&2; exit 1; }
printf '%-8s %10s %12s\n' tool "time ms" "x dd floor"
for tool in part dd; do printf '%-8s %10s %12s\n' "$tool" "$(ms "${BIG[$tool]}")" "$(ratio "${BIG[$tool]}" "${BIG[dd]}")"; done
summary+=("write_big/dd=$(ratio "${BIG[part]}" "${BIG[dd]}")")
if [[ -x /usr/bin/time ]]; then
    fresh part big
    rss_big=$(xt part run peak_kib "$XTPUT" -q "$WORK/big" /d/f)
    fresh part 4k
    rss_small=$(xt part run peak_kib "$XTPUT" -q "$WORK/src" /d/f)
    echo "peak memory of xtput: $rss_small KiB ($FILE_MIB MiB), $rss_big KiB ($BIG_MIB MiB)"
    summary+=("write_rss_kib=$rss_small" "write_big_rss_kib=$rss_big")
else
    echo "note: /usr/bin/time (Debian package time) is not installed; peak memory is not measured."
fi
echo
ratios "${summary[@]}"
