#!/usr/bin/env bash
# Whole trees out of a 4 KiB ext4 volume made by mke2fs -d: a tree of FILES
# files in FILES/50 directories, sizes from 0 B to 1 MiB with a median near
# 4 KiB (about 250 MiB for 20,000), with symbolic links and hard links.
# xtcat -r into a directory against debugfs rdump and against a kernel mount
# + cp -a + umount; xtcat -r as a tar against a kernel mount + tar -c +
# umount; xtcat -r's peak memory for a tenth of the tree and for the whole.
# The tree in: xtput -r onto an empty volume against mke2fs -d making the
# same volume and against a kernel mount + cp -a + umount; xtput -r's peak
# memory for a tenth of the tree and for the whole.
#
#   bench/bench_tree.sh             builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...      uses the xtls in DIR instead
#   RUNS=N                          timed runs per tool (default 3; median shown)
#   FILES=N                         files in the tree (default 20000)
#
# Times are wall-clock with a warm page cache; the kernel peers need root
# and loop mounts (left out, with a note, without them).
. "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
FILES=${FILES:-20000}
bench_start tree python3 tar
XTCAT=$XTLS_BIN_DIR/xtcat
XTPUT=$XTLS_BIN_DIR/xtput

# make_tree DIR COUNT: the tree, the same for the same COUNT.
make_tree() {
    python3 - "$1" "$2" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(25)
dirs = max(1, count // 50)
os.makedirs(root)
for d in range(dirs):
    os.makedirs(os.path.join(root, "d%03d" % d, "sub"))
block = os.urandom(1 << 20)
made = []
for i in range(count):
    d = os.path.join(root, "d%03d" % (i % dirs), "sub" if i % 7 == 0 else "")
    path = os.path.join(d, "f%05d" % i)
    kind = i % 20
    if kind == 0 and made:
        os.link(rng.choice(made), path)  # a hard link
    elif kind == 1 and made:
        os.symlink(os.path.relpath(rng.choice(made), d), path)
    else:
        size = min(1 << 20, int(rng.lognormvariate(8.32, 1.5)))  # median e^8.32: 4 KiB
        with open(path, "wb") as f:
            f.write(block[:size])
        made.append(path)
EOF
}

mount_ok=no
if [[ $(id -u) == 0 ]] && have mount; then mount_ok=yes; fi

# run_tool TOOL KIND: the tree /t of KIND's volume out.
run_tool() {
    case $1 in
        xtcat) xt part "$2" "$XTCAT" -r /t "$WORK/out" ;;
        rdump) mkdir "$WORK/out" && debugfs -R "rdump /t $WORK/out" "$WORK/$2.vol" >/dev/null 2>&1 ;;
        cp-a) mount -o loop,ro "$WORK/$2.vol" "$WORK/mnt" && cp -a "$WORK/mnt/t" "$WORK/out" && umount "$WORK/mnt" ;;
        xtcat-tar) xt part "$2" "$XTCAT" -r /t >"$WORK/out.tar" ;;
        tar-c) mount -o loop,ro "$WORK/$2.vol" "$WORK/mnt" && tar -C "$WORK/mnt" -cf "$WORK/out.tar" t && umount "$WORK/mnt" ;;
        # The tree in: onto a copy of the empty volume (prepare makes it).
        xtput) xt part in "$XTPUT" -q -r "$WORK/src/t" /t ;;
        mke2fs-d) mke2fs -q -F -t ext4 -b 4096 -d "$WORK/src" "$WORK/in.vol" "${IN_MIB}M" >/dev/null ;;
        cp-a-in) mount -o loop "$WORK/in.vol" "$WORK/mnt" && cp -a "$WORK/src/t" "$WORK/mnt/" && umount "$WORK/mnt" ;;
    esac
}
prepare() {
    rm -rf "$WORK/out" "$WORK/out.tar"
    case ${1:-} in
        xtput) cp --sparse=always "$WORK/empty.disk" "$WORK/in.disk" ;;
        mke2fs-d | cp-a-in) cp --sparse=always "$WORK/empty.vol" "$WORK/in.vol" ;;
    esac
}
run_case() { run_tool "$1" "$2"; }

mkdir -p "$WORK/mnt"
make_tree "$WORK/src/t" "$FILES"
mib=$(du -sm "$WORK/src" | cut -f1)
make_pair tree $((mib * 2 + 64)) "-b 4096 -d $WORK/src" ext4
echo "A tree of $FILES files ($mib MiB) out of a 4 KiB ext4 volume; median of $RUNS runs, warm cache."

to_dir=(xtcat rdump)
to_tar=(xtcat-tar)
if [[ $mount_ok == yes ]]; then
    to_dir+=(cp-a)
    to_tar+=(tar-c)
else
    echo "note: not root: the kernel mount peers are left out."
fi
# The same tree from every tool (debugfs rdump keeps neither holes nor
# hard links, so its copy is compared by contents only); warms the cache.
prepare
run_tool xtcat tree
diff -r --no-dereference "$WORK/src/t" "$WORK/out" >/dev/null || { echo "xtcat -r: the copy differs" >&2; exit 1; }

measure tree "${to_dir[@]}"
echo
echo "== into a directory"
peer=${TIME[rdump]}
time_table "$peer" "${to_dir[@]}"
summary=("tree_out_dir/rdump=$(ratio "${TIME[xtcat]}" "${TIME[rdump]}")")
[[ -n ${TIME[cp-a]:-} ]] && summary+=("tree_out_dir/cp_a=$(ratio "${TIME[xtcat]}" "${TIME[cp-a]}")")

measure tree "${to_tar[@]}"
echo
echo "== as a tar"
time_table "${TIME[tar-c]:-${TIME[xtcat-tar]}}" "${to_tar[@]}"
[[ -n ${TIME[tar-c]:-} ]] && summary+=("tree_out_tar/tar_c=$(ratio "${TIME[xtcat-tar]}" "${TIME[tar-c]}")")

if [[ -x /usr/bin/time ]]; then
    small=$((FILES / 10))
    make_tree "$WORK/src-small/t" "$small"
    make_pair small $((mib / 5 + 64)) "-b 4096 -d $WORK/src-small" ext4
    rss_small=$(xt part small peak_kib "$XTCAT" -r /t "$WORK/out-small")
    rss_big=$(xt part tree peak_kib "$XTCAT" -r /t "$WORK/out-big")
    echo
    echo "peak memory of xtcat -r: $rss_small KiB ($small files), $rss_big KiB ($FILES files)"
    summary+=("tree_out_rss_kib_small=$rss_small" "tree_out_rss_kib=$rss_big")
else
    echo "note: /usr/bin/time (Debian package time) is not installed; peak memory is not measured."
fi

IN_MIB=$((mib * 2 + 64))
make_pair empty "$IN_MIB" "-b 4096" ext4
to_vol=(xtput mke2fs-d)
[[ $mount_ok == yes ]] && to_vol+=(cp-a-in)
# The copy in must be whole and clean before it is timed.
prepare xtput
run_tool xtput in
e2fsck -fn "$WORK/in.disk?offset=$PART_OFFSET" >/dev/null 2>&1 || { echo "xtput -r: e2fsck finds faults" >&2; exit 1; }
rm -rf "$WORK/out"
XTLS_HD0=$WORK/in.disk "$XTCAT" -r /t "$WORK/out"
diff -r --no-dereference "$WORK/src/t" "$WORK/out" >/dev/null || { echo "xtput -r: the tree differs" >&2; exit 1; }
measure in "${to_vol[@]}"
echo
echo "== into an empty volume"
time_table "${TIME[mke2fs-d]}" "${to_vol[@]}"
summary+=("tree_in/mke2fs_d=$(ratio "${TIME[xtput]}" "${TIME[mke2fs-d]}")")
[[ -n ${TIME[cp-a-in]:-} ]] && summary+=("tree_in/cp_a=$(ratio "${TIME[xtput]}" "${TIME[cp-a-in]}")")
if [[ -x /usr/bin/time ]]; then
    make_pair empty-small $((mib / 5 + 64)) "-b 4096" ext4
    rss_small=$(xt part empty-small peak_kib "$XTPUT" -q -r "$WORK/src-small/t" /t)
    prepare xtput
    rss_big=$(xt part in peak_kib "$XTPUT" -q -r "$WORK/src/t" /t)
    echo
    echo "peak memory of xtput -r: $rss_small KiB ($small files), $rss_big KiB ($FILES files)"
    summary+=("tree_in_rss_kib_small=$rss_small" "tree_in_rss_kib=$rss_big")
fi
echo
ratios "${summary[@]}"
