#!/usr/bin/env bash
# Reading a volume whose journal holds changes not yet written home, against
# the same volume clean: the listing of a directory of ENTRIES entries and
# the copy out of a FILE_MIB MiB file, on ext4 of today's defaults (4 KiB
# blocks). The journal (debugfs journal_write) holds every block of the
# directory, the inode table blocks of its files and the file's extent
# blocks, as copies equal to their home blocks: the output stays the same,
# and what is measured is the overlay's cost on every read. The copy in and
# the delete on a journaled volume are measured by bench_write.sh and
# bench_delete.sh (their ext4 volumes have a journal).
#
#   bench/bench_journal.sh          builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...      uses the xtls in DIR instead
#   RUNS=N                          timed runs per case (default 9; median shown)
#   ENTRIES=N FILE_MIB=N            the sizes (default 5000 and 30)
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-9}
ENTRIES=${ENTRIES:-5000}
FILE_MIB=${FILE_MIB:-30}
bench_start journal dumpe2fs
XTLS=$XTLS_BIN_DIR/xtls
XTCAT=$XTLS_BIN_DIR/xtcat

mkdir -p "$WORK/tree/dir"
(cd "$WORK/tree/dir" && for ((k = 0; k < ENTRIES; k++)); do printf -v f 'file_%06d' "$k" && : >"$f"; done)
head -c $((FILE_MIB * 1048576)) /dev/urandom >"$WORK/tree/big"
mke2fs -q -F -t ext4 -b 4096 -N $((ENTRIES + 1000)) -d "$WORK/tree" "$WORK/clean.vol" $((FILE_MIB + 64))M >/dev/null
rm -rf "$WORK/tree"

# The blocks to journal: the directory's, its entries' inode table blocks,
# the file's extent tree and its first data blocks; their copies as they are.
blocks=$(debugfs -R "blocks /dir" "$WORK/clean.vol" 2>/dev/null)
table=$(dumpe2fs "$WORK/clean.vol" 2>/dev/null | awk '/Inode table at/ { split($4, r, "-"); print r[1]; exit }')
per_block=$((4096 / $(dumpe2fs -h "$WORK/clean.vol" 2>/dev/null | awk '/^Inode size/ { print $3 }')))
blocks+=" $(seq "$table" $((table + (ENTRIES + 100) / per_block)) | tr '\n' ' ')"
blocks+=" $(debugfs -R "blocks /big" "$WORK/clean.vol" 2>/dev/null | tr ' ' '\n' | head -n 256 | tr '\n' ' ')"
: >"$WORK/copies"
list=
for b in $blocks; do
    dd if="$WORK/clean.vol" bs=4096 skip="$b" count=1 status=none >>"$WORK/copies"
    list+=${list:+,}$b
done
# Both volumes copied alike (sparse), so that only the journal differs.
cp --sparse=always "$WORK/clean.vol" "$WORK/journal.vol"
cp --sparse=always "$WORK/journal.vol" "$WORK/base.vol"
mv "$WORK/base.vol" "$WORK/clean.vol"
printf 'jo -c\njw -b %s %s\njc\n' "$list" "$WORK/copies" >"$WORK/commands"
debugfs -w -f "$WORK/commands" "$WORK/journal.vol" >/dev/null 2>&1
dumpe2fs -h "$WORK/journal.vol" 2>/dev/null | grep -q needs_recovery || { echo "the journal was not written" >&2; exit 1; }
journaled=$(echo "$blocks" | wc -w)

prepare() { :; }
run_case() {
    local image=$WORK/${1%%_*}.vol
    case $1 in
        *_list) XTLS_HD0=$image "$XTLS" /dir/ >"$WORK/out" 2>/dev/null ;;
        *_cat) XTLS_HD0=$image "$XTCAT" /big >"$WORK/out" 2>/dev/null ;;
    esac
}
for c in clean_list journal_list clean_cat journal_cat; do  # the same output either way
    run_case "$c"
    mv "$WORK/out" "$WORK/out.$c"
done
cmp -s "$WORK/out.clean_list" "$WORK/out.journal_list" && cmp -s "$WORK/out.clean_cat" "$WORK/out.journal_cat" ||
    { echo "the needs-recovery volume reads otherwise than the clean one" >&2; exit 1; }

measure journal clean_list journal_list clean_cat journal_cat
echo "A directory of $ENTRIES entries listed and a $FILE_MIB MiB file copied out, with $journaled blocks"
echo "in the journal not yet written home, against the clean volume; median of $RUNS runs."
printf '%-14s %10s %12s\n' case "time ms" "x clean"
for c in clean_list journal_list clean_cat journal_cat; do
    printf '%-14s %10s %12s\n' "$c" "$(ms "${TIME[$c]}")" "$(ratio "${TIME[$c]}" "${TIME[clean_${c#*_}]}")"
done
echo
ratios "journal_list/clean=$(ratio "${TIME[journal_list]}" "${TIME[clean_list]}")" \
    "journal_cat/clean=$(ratio "${TIME[journal_cat]}" "${TIME[clean_cat]}")"
