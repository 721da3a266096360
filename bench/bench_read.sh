#!/usr/bin/env bash
# Copying a file out of a volume: xtcat from a bare volume image (served
# as a diskette) and from the same volume in a partition of a hard disk,
# against debugfs "dump" and e2cp (e2tools), with dd copying the same bytes
# from a plain file as the floor; on a revision-0 volume with 1 KiB blocks,
# an ext2 volume with 4 KiB blocks and an ext4 volume of today's defaults
# made by mke2fs -t ext4 -d (extents, metadata_csum: every checksum on the
# way verified). Then a file of BIG_GIB GiB (mostly holes,
# in a sparse image) copied out to /dev/null against dd of the same bytes, and
# xtcat's peak memory for every size.
#
#   bench/bench_read.sh             builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...      uses the xtls in DIR instead
#   RUNS=N                          timed runs per tool (default 7; median shown)
#   FILE_MIB=N BIG_GIB=N            the file sizes (default 30 and 5)
#
# Times are wall-clock with a warm page cache.
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-7}
FILE_MIB=${FILE_MIB:-30}
BIG_GIB=${BIG_GIB:-5}
bench_start read dd
XTCAT=$XTLS_BIN_DIR/xtcat
OUT=$WORK/out

head -c $((FILE_MIB * 1048576)) /dev/urandom >"$WORK/f"

# run_tool TOOL KIND NAME DESTINATION: the file NAME of KIND's volume (for
# dd: the plain file $WORK/NAME) copied to DESTINATION.
run_tool() {
    case $1 in
        bare | part) xt "$1" "$2" "$XTCAT" -q "/$3" "$4" >/dev/null ;;
        debugfs) debugfs -R "dump /$3 $4" "$WORK/$2.vol" >/dev/null 2>&1 ;;
        e2cp) e2cp "$WORK/$2.vol:/$3" "$4" ;;
        dd) dd if="$WORK/$3" of="$4" bs=1M status=none ;;
    esac
}

tools=(bare part debugfs)
have e2cp && tools+=(e2cp)
tools+=(dd)
prepare() { rm -f "$OUT"; }
run_case() { run_tool "$1" "$2" f "$OUT"; }
summary=()
echo "Copying a $FILE_MIB MiB file out; median of $RUNS runs, warm cache."
have e2cp || echo "note: e2cp (Debian package e2tools) is not installed; that peer is left out."
mkdir -p "$WORK/tree"
ln "$WORK/f" "$WORK/tree/f"
kinds=("1k:-r 0 -b 1024 -O none" "4k:-b 4096 -O none" "ext4:-b 4096 -d $WORK/tree")
for entry in "${kinds[@]}"; do
    kind=${entry%%:*}
    if [[ $kind == ext4 ]]; then
        make_pair "$kind" $((FILE_MIB + 18)) "${entry#*:}" ext4
    else
        make_pair "$kind" $((FILE_MIB + 18)) "${entry#*:}"
        debugfs -w -R "write $WORK/f f" "$WORK/$kind.vol" >/dev/null 2>&1
        fill_pair "$kind"
    fi
    for tool in "${tools[@]}"; do  # the same bytes from every tool; warms the cache
        rm -f "$OUT"
        run_tool "$tool" "$kind" f "$OUT"
        cmp -s "$OUT" "$WORK/f" || { echo "$tool on $kind: wrong contents" >&2; exit 1; }
    done
    measure "$kind" "${tools[@]}"
    peer=$(best_of "${TIME[debugfs]}" "${TIME[e2cp]:-}")
    echo
    echo "== $kind (mke2fs ${entry#*:})"
    time_table "$peer" "${tools[@]}"
    summary+=("read_${kind}_bare/peer=$(ratio "${TIME[bare]}" "$peer")"
        "read_${kind}_part/peer=$(ratio "${TIME[part]}" "$peer")"
        "read_${kind}_part/dd=$(ratio "${TIME[part]}" "${TIME[dd]}")")
done

# The large file: data at its start and its end, holes between, in a sparse
# image; read whole to /dev/null by xtcat and by dd from a plain copy.
echo
echo "== a $BIG_GIB GiB file to /dev/null, 4 KiB blocks (median of 3 runs)"
truncate -s "${BIG_GIB}G" "$WORK/big"
dd if="$WORK/f" of="$WORK/big" conv=notrunc bs=1M count=4 status=none
dd if="$WORK/f" of="$WORK/big" conv=notrunc bs=1M count=4 seek=$((BIG_GIB * 1024 - 4)) status=none
make_pair bigv $((BIG_GIB * 1024 + BIG_GIB * 64 + 64)) "-b 4096 -O sparse_super,large_file"
debugfs -w -R "write $WORK/big big" "$WORK/bigv.vol" >/dev/null 2>&1
fill_pair bigv
run_tool part bigv big "$OUT"
cmp -s "$OUT" "$WORK/big" || { echo "xtcat: wrong contents of the $BIG_GIB GiB file" >&2; exit 1; }
rm -f "$OUT" "$WORK/bigv.vol"
declare -A BIG
for tool in part dd; do
    BIG[$tool]=$( (for i in 1 2 3; do time_us run_tool "$tool" bigv big /dev/null; done) | median)
    printf '%-8s %10s\n' "$tool" "$(ms "${BIG[$tool]}")"
done
summary+=("read_big/dd=$(ratio "${BIG[part]}" "${BIG[dd]}")")

if [[ -x /usr/bin/time ]]; then
    rss_small=$(xt part 4k peak_kib "$XTCAT" -q /f "$OUT")
    rss_big=$(xt part bigv peak_kib "$XTCAT" -q /big /dev/null)
    echo "peak memory of xtcat: $rss_small KiB ($FILE_MIB MiB), $rss_big KiB ($BIG_GIB GiB)"
    summary+=("read_rss_kib=$rss_small" "read_big_rss_kib=$rss_big")
else
    echo "note: /usr/bin/time (Debian package time) is not installed; peak memory is not measured."
fi
echo
ratios "${summary[@]}"
