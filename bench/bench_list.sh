#!/usr/bin/env bash
# Listing directories in long format: xtls against debugfs "ls -l" and e2ls -l
# (e2tools) on the same volumes, side by side: a revision-0 volume with 1 KiB
# blocks, a volume of today's defaults (mke2fs -t ext2 -T default: 4 KiB
# blocks, 256-byte inodes, dir_index, filetype ...) and an ext4 volume of
# today's defaults (mke2fs -t ext4 -d: extents, metadata_csum, every inode's
# and directory block's checksum verified), each with a directory of
# ENTRIES entries; on the second also one of BIG_ENTRIES (made through a loop
# mount, so as root) with xtls's cost per entry against the smaller one and
# its peak memory. Also the start-up (xtls / on a small volume against e2ls).
#
#   bench/bench_list.sh            builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...     uses the xtls in DIR instead
#   RUNS=N                         timed runs per tool (default 9; median shown)
#   ENTRIES=N BIG_ENTRIES=N        the directory sizes (default 5000 and 100000)
#
# Times are the wall-clock time and the processor time (user plus system) of
# each run, process start included, with a warm page cache; every tool's
# output goes to a file. On a busy machine the processor time is the steadier
# of the two, and the ratios use it.
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-9}
ENTRIES=${ENTRIES:-5000}
BIG_ENTRIES=${BIG_ENTRIES:-100000}
bench_start list
XTLS=$XTLS_BIN_DIR/xtls
OUT=$WORK/out

# make_images KIND COUNT MKE2FS_OPTIONS [TYPE]: volume and disk KIND.COUNT
# holding /dir with COUNT empty files, made by mke2fs -t TYPE (ext2).
make_images() {
    local name=$1.$2 count=$2 options=$3 type=${4:-ext2} k f
    rm -rf "$WORK/tree"
    mkdir -p "$WORK/tree/dir"
    (cd "$WORK/tree/dir" && for ((k = 0; k < count; k++)); do printf -v f 'file_%06d' "$k" && : >"$f"; done)
    make_pair "$name" $((count / 500 + 32)) "$options -N $((count + 1000)) -d $WORK/tree" "$type"
    rm -rf "$WORK/tree"
}

# make_mounted KIND COUNT MKE2FS_OPTIONS: as make_images, the directory
# filled through the Linux driver (a loop mount), which inserts into an
# indexed directory without reading it whole as the e2fsprogs library does,
# and leaves it in the driver's (hash) order. False when the volume cannot
# be mounted here.
make_mounted() {
    local name=$1.$2 count=$2 k f
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F -t ext2 $3 -N $((count + 1000)) "$WORK/$name.vol" $((count / 500 + 32))M >/dev/null
    mkdir -p "$WORK/mnt"
    mount -o loop "$WORK/$name.vol" "$WORK/mnt" 2>/dev/null || return 1
    mkdir "$WORK/mnt/dir"
    (cd "$WORK/mnt/dir" && for ((k = 0; k < count; k++)); do printf -v f 'file_%06d' "$k" && : >"$f"; done)
    umount "$WORK/mnt"
    fill_pair "$name"
}

# The commands compared; each lists /dir of image NAME into $OUT.
run_tool() {
    case $1 in
        xtls) xt part "$2" "$XTLS" /dir/ >"$OUT" ;;
        debugfs) debugfs -R "ls -l /dir" "$WORK/$2.vol" >"$OUT" 2>/dev/null ;;
        e2ls) e2ls -l "$WORK/$2.vol:/dir" >"$OUT" ;;
        xtls-start) xt part "$2" "$XTLS" / >"$OUT" ;;
        e2ls-start) e2ls "$WORK/$2.vol:/" >"$OUT" ;;
    esac
}

# Entries that each tool's output names (every tool prints one line each).
entries_listed() { grep -c 'file_[0-9]\{6\}' "$OUT" || true; }

# bench NAME TOOL...: WALL[NAME.tool] and CPU[NAME.tool], median times in
# microseconds, of the tools that list the directory whole (others are left
# out with SKIPPED[NAME.tool] telling why). EXPECT: the entries to see.
declare -A WALL CPU SKIPPED
TIMEFORMAT='%3R %3U %3S'
bench() {
    local name=$1 tool i n
    shift
    local timed=()
    for tool in "$@"; do  # one untimed run checks the output and warms the cache
        if run_tool "$tool" "$name" && n=$(entries_listed) && ((n == EXPECT)); then
            timed+=("$tool")
        else
            SKIPPED[$name.$tool]="listed ${n:-0} of $EXPECT entries: $(head -c 200 "$OUT" | head -n 2 | tr '\n' ' ')"
        fi
    done
    for tool in "${timed[@]}"; do : >"$WORK/times.$tool"; done
    for ((i = 0; i < RUNS; i++)); do
        for tool in "${timed[@]}"; do
            { time run_tool "$tool" "$name"; } 2>>"$WORK/times.$tool"
        done
    done
    for tool in "${timed[@]}"; do
        WALL[$name.$tool]=$(awk '{ print int($1 * 1e6) }' "$WORK/times.$tool" | median)
        CPU[$name.$tool]=$(awk '{ print int(($2 + $3) * 1e6) }' "$WORK/times.$tool" | median)
    done
}

# table NAME TOOL...: the times of NAME's tools against the first one.
table() {
    local name=$1 first=$2 tool
    shift
    printf '%-10s %10s %12s %10s %12s\n' tool "wall ms" "vs $first" "cpu ms" "vs $first"
    for tool in "$@"; do
        if [[ -n ${SKIPPED[$name.$tool]:-} ]]; then
            printf '%-10s %s\n' "$tool" "not measured: ${SKIPPED[$name.$tool]}"
            continue
        fi
        printf '%-10s %10s %12s %10s %12s\n' "$tool" "$(ms "${WALL[$name.$tool]}")" \
            "$(ratio "${WALL[$name.$tool]}" "${WALL[$name.$first]}")" "$(ms "${CPU[$name.$tool]}")" \
            "$(ratio "${CPU[$name.$tool]}" "${CPU[$name.$first]}")"
    done
}

# The processor time of the best peer that listed NAME whole.
best_peer() { best_of "${CPU[$1.debugfs]:-}" "${CPU[$1.e2ls]:-}"; }

tools=(xtls debugfs)
have e2ls && tools+=(e2ls)
summary=()
echo "Listing /dir/ in long format; median of $RUNS runs, warm cache."
have e2ls || echo "note: e2ls (Debian package e2tools) is not installed; that peer is left out."
kinds=("rev0-1k:-r 0 -b 1024 -O none" "default:-T default" "ext4:-b 4096")
for entry in "${kinds[@]}"; do
    kind=${entry%%:*}
    type=ext2
    [[ $kind == ext4 ]] && type=ext4
    # The indexed volume's directories are both made by the driver, so that
    # both sizes are listed in the same (hash) order.
    mounted=
    [[ $kind == default ]] && make_mounted "$kind" "$ENTRIES" "${entry#*:}" && mounted=yes
    [[ -n $mounted ]] || make_images "$kind" "$ENTRIES" "${entry#*:}" "$type"
    EXPECT=$ENTRIES
    bench "$kind.$ENTRIES" "${tools[@]}"
    echo
    echo "== $kind (mke2fs -t $type ${entry#*:}), $ENTRIES entries"
    table "$kind.$ENTRIES" "${tools[@]}"
    summary+=("list_${kind}_${ENTRIES}/peer=$(ratio "${CPU[$kind.$ENTRIES.xtls]}" "$(best_peer "$kind.$ENTRIES")")")
    # The large directory: on the indexed volume only (filling one without
    # an index takes the driver minutes), against debugfs (e2ls takes minutes).
    [[ $kind == default ]] || continue
    if [[ -z $mounted ]] || ! make_mounted "$kind" "$BIG_ENTRIES" "${entry#*:}"; then
        echo "note: no loop mount here; the $BIG_ENTRIES-entry listing is left out."
        continue
    fi
    EXPECT=$BIG_ENTRIES
    bench "$kind.$BIG_ENTRIES" xtls debugfs
    echo
    echo "== $kind (mke2fs -t ext2 ${entry#*:}), $BIG_ENTRIES entries"
    table "$kind.$BIG_ENTRIES" xtls debugfs
    small=${CPU[$kind.$ENTRIES.xtls]} big=${CPU[$kind.$BIG_ENTRIES.xtls]}
    per_entry=$(awk -v s="$small" -v b="$big" -v n="$ENTRIES" -v m="$BIG_ENTRIES" 'BEGIN { printf "%.2f", (b / m) / (s / n) }')
    echo "xtls per entry, $BIG_ENTRIES against $ENTRIES entries: ${per_entry}x"
    summary+=("list_${kind}_${BIG_ENTRIES}/peer=$(ratio "$big" "$(best_peer "$kind.$BIG_ENTRIES")")"
        "list_${kind}_per_entry_${BIG_ENTRIES}/${ENTRIES}=$per_entry")
    if [[ -x /usr/bin/time ]]; then
        rss=$(xt part "$kind.$BIG_ENTRIES" peak_kib "$XTLS" /dir/)
        echo "peak memory of xtls listing $BIG_ENTRIES entries: $rss KiB"
        summary+=("list_${kind}_${BIG_ENTRIES}_rss_kib=$rss")
    fi
    rm -f "$WORK/$kind.$BIG_ENTRIES".*
done

# Start-up: the root of a small volume of today's defaults. A run lasts a
# few milliseconds, below what the processor times resolve: wall-clock time
# of batches of 20 runs, taken in turns, the median batch.
if have e2ls; then
    make_pair small 8 "-T default"
    batch() { local k; for ((k = 0; k < 20; k++)); do run_tool "$1" small; done; }
    : >"$WORK/times.xtls-start"
    : >"$WORK/times.e2ls-start"
    for ((i = 0; i < RUNS; i++)); do
        for tool in xtls-start e2ls-start; do time_us batch "$tool" >>"$WORK/times.$tool"; done
    done
    start_xtls=$(median <"$WORK/times.xtls-start")
    start_e2ls=$(median <"$WORK/times.e2ls-start")
    echo
    echo "== start-up: the root of an 8 MiB volume, wall-clock ms per run"
    awk -v x="$start_xtls" -v e="$start_e2ls" \
        'BEGIN { printf "xtls %.2f  e2ls %.2f  xtls / e2ls %.2f\n", x / 20000, e / 20000, x / e }'
    summary+=("start/e2ls=$(ratio "$start_xtls" "$start_e2ls")")
fi
echo
ratios "${summary[@]}"
