#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a while, one after another.
#
#   bash tools/fuzz.sh [--seconds N] [--build DIR] [TARGET...]
#
#   --seconds N   run time of each target (default 20, the CI run)
#   --build DIR   build directory (default build-fuzz/ in the checkout)
#   TARGET        fuzz_partitions, fuzz_volume_open, fuzz_directory,
#                 fuzz_block_map, fuzz_write, fuzz_journal (default: all six)
#
# Seeds: every image of ../shared/corpus/ext2-damaged beside the checkout
# (decompressed at run time, the first XTLS_FUZZ_SEED_KIB KiB of each,
# default 1024, behind the target's header bytes), small ext4 volumes made
# by mke2fs (their checksums sealed after each mutation), and small
# partitioned disks written by mkdisk for fuzz_partitions. What a run finds to be new is
# kept in DIR/corpus/TARGET, so that the next run goes on from there; inputs
# that crash, hang or exhaust memory land in DIR/findings/TARGET/.
#
# A longer run, for example before a release or after a change to the disk,
# ext2 or directory code: half an hour per target, on a machine with a core
# to spare:
#
#   bash tools/fuzz.sh --seconds 1800
#
# Replay one finding (prints the sanitizer report or the broken invariant):
#
#   build-fuzz/fuzz_directory build-fuzz/findings/fuzz_directory/crash-...
#
# and make it small before turning it into a regression test:
#
#   build-fuzz/fuzz_directory -minimize_crash=1 -runs=20000 FILE
#
# Ends non-zero when the build fails or any target finds a crash, a hang or
# an allocation out of bounds. As root it first installs clang and its
# fuzzer runtime when they are missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=20
build=$root/build-fuzz
targets=()
while (($#)); do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        -h | --help) sed -n '2,35s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        fuzz_*) targets+=("$1"); shift ;;
        *) echo "fuzz.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
((${#targets[@]})) || targets=(fuzz_partitions fuzz_volume_open fuzz_directory fuzz_block_map fuzz_write fuzz_journal)
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --seconds wants a number" >&2; exit 2; }

# --- the compiler and its fuzzer runtime

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
fuzzer_works() {
    printf '#include <cstddef>\n#include <cstdint>\n%s\n' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe_dir/p.cpp"
    command -v clang++ >/dev/null 2>&1 &&
        clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/p.cpp" -o "$probe_dir/p" >"$probe_dir/log" 2>&1
}
if ! fuzzer_works; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        echo "fuzz.sh: installing clang and its fuzzer runtime"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends clang libclang-rt-dev
    fi
    if ! fuzzer_works; then
        echo "fuzz.sh: FAILED: clang++ cannot build a libFuzzer target here:" >&2
        cat "$probe_dir/log" >&2 || true
        exit 1
    fi
fi

# --- build

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DXTLS_FUZZ=ON -DXTLS_SANITIZE=OFF -DXTLS_TESTS=OFF >/dev/null
ninja -C "$build" -j "${XTLS_JOBS:-2}" "${targets[@]}" mkdisk

# --- seeds

corpus=$root/../shared/corpus/ext2-damaged
seeds=$build/seeds
seed_bytes=$((${XTLS_FUZZ_SEED_KIB:-1024} * 1024))
scratch=$probe_dir/scratch
mkdir -p "$scratch"

# The length of the file's first seed_bytes bytes without the zero sectors
# at their end: the targets pad the disk with zeros anyway, and libFuzzer
# works best on small inputs.
used_length() {
    head -c "$seed_bytes" "$1" | od -An -v -tx1 -w512 |
        awk '/[1-9a-f]/ { last = NR } END { print (last + 0) * 512 }'
}

# seed TARGET NAME HEADER_HEX FILE [LENGTH]: the header bytes, then the
# file's first LENGTH bytes (default: the used length).
seed() {
    local hex=$3 escaped=''
    while [[ -n $hex ]]; do
        escaped+="\\x${hex:0:2}"
        hex=${hex:2}
    done
    mkdir -p "$seeds/$1"
    { printf '%b' "$escaped"; head -c "${5:-$(used_length "$4")}" "$4"; } >"$seeds/$1/$2"
}

seeds_made=1
for target in fuzz_partitions fuzz_volume_open fuzz_directory fuzz_block_map fuzz_write fuzz_journal; do
    [[ -d $seeds/$target ]] || seeds_made=0
done
compgen -G "$seeds/fuzz_block_map/ext4_*" >/dev/null || seeds_made=0
if ((!seeds_made)); then
    rm -rf "$seeds"
    images=0
    if [[ -d $corpus ]]; then
        for gz in "$corpus"/*.img.gz; do
            name=$(basename "$gz" .img.gz)
            gunzip -c "$gz" >"$scratch/image" || continue
            # Alternate diskettes and hard disks; the directory seeds walk the
            # whole tree, the block map seeds take inodes 1 to 32 and read
            # them 4 KiB at a time.
            hard=$((images % 2))
            length=$(used_length "$scratch/image")
            seed fuzz_volume_open "$name" "0$hard" "$scratch/image" "$length"
            seed fuzz_directory "$name" "0$((2 + hard))2f$(printf '%060d' 0)" "$scratch/image" "$length"
            seed fuzz_block_map "$name" "0${hard}00000000ff0f00" "$scratch/image" "$length"
            # xtput of 7000 bytes to /new, xtrm and xtmod of the first entry
            # of the root ("/*"), by turns.
            case $((images % 3)) in
                0) header="5$((4 + hard))2f6e6577$(printf '%054d' 0)" ;;
                1) header="0$((2 + hard))2f2a$(printf '%058d' 0)" ;;
                *) header="0${hard}2f2a$(printf '%058d' 0)" ;;
            esac
            seed fuzz_write "$name" "$header" "$scratch/image" "$length"
            images=$((images + 1))
        done
    fi
    # A small ext4 of today (checksums on everything, 64-byte descriptors,
    # flex_bg; no journal, to stay small) with a file whose extent tree has
    # a leaf block and which has an attribute block: xtrm and xtmod of it,
    # xtput of 7000 bytes beside it, on a diskette and on a hard disk, with
    # the checksums made right after each mutation (header byte 31).
    rm -f "$scratch/ext4" && truncate -s 1M "$scratch/ext4"
    head -c 61440 /dev/urandom >"$scratch/file"
    { echo "mkdir d"; echo "write $scratch/file d/f"
      for k in $(seq 1 2 59); do echo "punch d/f $k $k"; done
      echo "ea_set d/f user.big $(printf 'v%.0s' $(seq 1 400))"; } >"$scratch/commands"
    if mke2fs -q -F -t ext4 -b 1024 -O ^has_journal "$scratch/ext4" >/dev/null 2>&1 &&
        debugfs -w -f "$scratch/commands" "$scratch/ext4" >/dev/null 2>&1; then
        for hard in 0 1; do
            seed fuzz_write "ext4_rm_$hard" "0$((2 + hard))2f642f66$(printf '%052d' 0)01" "$scratch/ext4"
            seed fuzz_write "ext4_mod_$hard" "0${hard}2f642f66$(printf '%052d' 0)01" "$scratch/ext4"
            seed fuzz_write "ext4_put_$hard" "5$((4 + hard))2f642f6e6577$(printf '%048d' 0)01" "$scratch/ext4"
        done
    fi
    echo "fuzz.sh: seeds from $images corpus images${images:+ in $corpus}"
    ((images > 0)) || echo "fuzz.sh: no corpus at $corpus: the targets start from nothing"

    # Small ext4 volumes made by mke2fs -t ext4 -d (1 KiB blocks, so that
    # mutations land on metadata often): a file of 40 extents under an index
    # node, an indexed directory, links and small files; today's defaults
    # (64-byte descriptors, metadata_csum), inline data, and crc16
    # descriptors with uninitialised groups. The seeds ask for the checksums
    # to be sealed (fuzz_seal.h) after each mutation.
    ext4_tree=$scratch/ext4_tree
    mkdir -p "$ext4_tree/indexed" "$ext4_tree/sub"
    for i in $(seq 0 2 78); do
        dd if=/dev/urandom of="$ext4_tree/fragments" bs=1024 seek="$i" count=1 conv=notrunc status=none
    done
    for i in $(seq 1 60); do : >"$ext4_tree/indexed/a_longer_name_for_more_blocks_$i"; done
    head -c 5000 /dev/urandom >"$ext4_tree/sub/file"
    echo small >"$ext4_tree/small"
    ln -s small "$ext4_tree/fast"
    ln -s "$(printf 'z%.0s' $(seq 1 80))" "$ext4_tree/slow"
    ext4_seeds=0
    for variant in "defaults:" "inline:-O inline_data" "crc16:-O ^metadata_csum,^64bit,uninit_bg"; do
        name=ext4_${variant%%:*}
        rm -f "$scratch/ext4.img" && truncate -s 1M "$scratch/ext4.img"
        # shellcheck disable=SC2086 # the options are words on purpose
        mke2fs -q -F -t ext4 -b 1024 -g 512 -N 128 ${variant#*:} -d "$ext4_tree" "$scratch/ext4.img" >/dev/null 2>&1 ||
            continue
        e2fsck -fyD "$scratch/ext4.img" >/dev/null 2>&1 || true
        hard=$((ext4_seeds % 2))
        seed fuzz_volume_open "$name" "0$((2 + hard))" "$scratch/ext4.img"
        seed fuzz_directory "$name" "0$((6 + hard))2f$(printf '%060d' 0)" "$scratch/ext4.img"
        seed fuzz_block_map "$name" "0$((2 + hard))00000000ff0300" "$scratch/ext4.img"
        # and the file under the index node alone, by its inode number
        ino=$(debugfs -R "stat /fragments" "$scratch/ext4.img" 2>/dev/null | awk '/^Inode:/ { print $2; exit }')
        [[ -n $ino ]] && seed fuzz_block_map "${name}_tree" \
            "0$((2 + hard))$(printf '%02x%02x0000' $((ino % 256)) $((ino / 256)))ff0300" "$scratch/ext4.img"
        ext4_seeds=$((ext4_seeds + 1))
    done
    echo "fuzz.sh: seeds from $ext4_seeds small ext4 volumes"

    # Journals written by debugfs's journal commands (header: checksums
    # sealed after each mutation): checksums v3 with 64-bit tags and
    # checksums v2 with 32-bit ones, each with copies, a revoke and an
    # uncommitted last transaction; the first 24 blocks of each.
    journals=0
    for variant in "v3:-O 64bit:-c -v 3" "v2:-O ^64bit:-c -v 2" "none:-O ^metadata_csum:"; do
        IFS=: read -r name options jo <<<"$variant"
        rm -f "$scratch/j.img" && truncate -s 8M "$scratch/j.img"
        head -c 4096 /dev/urandom >"$scratch/copies"
        # shellcheck disable=SC2086 # the options are words on purpose
        mke2fs -q -F -t ext4 -b 1024 $options "$scratch/j.img" >/dev/null 2>&1 || continue
        printf 'jo %s
jw -b 300,301 %s
jw -r 300 %s
jw -b 302,300,303 %s
jw -c -b 304 %s
jc
' \
            "$jo" "$scratch/copies" "$scratch/copies" "$scratch/copies" "$scratch/copies" >"$scratch/commands"
        debugfs -w -f "$scratch/commands" "$scratch/j.img" >/dev/null 2>&1 &&
            debugfs -R "dump <8> $scratch/journal" "$scratch/j.img" >/dev/null 2>&1 || continue
        seed fuzz_journal "$name" "01" "$scratch/journal" $((24 * 1024))
        journals=$((journals + 1))
    done
    echo "fuzz.sh: seeds from $journals journals"

    # Partitioned disks on small geometries (header: drive name choice, heads
    # - 1, sectors - 1, flags): a primary Linux partition; an extended chain
    # of three logical partitions with Linux as number 6; an LBA-type
    # extended partition listed (-part).
    mk() { "$build/mkdisk" "$scratch/disk" "$@" >/dev/null; }
    mk --heads 4 --sectors 8 --cylinders 8 --primary 83:auto:64
    seed fuzz_partitions primary "00030700" "$scratch/disk"
    mk --heads 4 --sectors 8 --cylinders 16 --primary 6:auto:32 --extended auto:rest \
        --logical 82:16 --logical 83:32 --logical 7:rest
    seed fuzz_partitions chain "06030700" "$scratch/disk"
    mk --heads 2 --sectors 16 --cylinders 12 --extended auto:rest:f --logical 83:40 --logical 83:rest
    seed fuzz_partitions listing "00010f01" "$scratch/disk"
    # A GUID table (sgdisk, where installed) with entries 1, 2 and 12, read
    # by sector number and with its checksums kept right (flags 2 and 4).
    if command -v sgdisk >/dev/null; then
        rm -f "$scratch/disk" && truncate -s 1M "$scratch/disk"
        if sgdisk -n 1:40:+100K -t 1:ef00 -n 2:0:+300K -t 2:8300 -c 2:data -n 12:0:+200K -t 12:8302 \
            "$scratch/disk" >/dev/null 2>&1; then
            seed fuzz_partitions gpt "0d030f06" "$scratch/disk"
            seed fuzz_partitions gpt_listing "00030f07" "$scratch/disk"
        fi
    fi
fi

# --- runs

status=0
summary=()
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target" "$build/findings/$target"
    echo "=== $target: $seconds s"
    log=$build/findings/$target.log
    set +e
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0 \
        "$build/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
        -malloc_limit_mb=1024 -max_len=$((seed_bytes + 64)) -print_final_stats=1 \
        -artifact_prefix="$build/findings/$target/" \
        "$build/corpus/$target" "$seeds/$target" >"$log" 2>&1
    result=$?
    set -e
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" | tail -n 2 || true
    if ((result != 0)); then
        status=1
        echo "fuzz.sh: $target FOUND A FAULT (status $result):"
        grep -E 'ERROR|runtime error|invariant|SUMMARY|Test unit written' "$log" | head -n 20
        summary+=("$target: ${runs:-?} executions, FAULT (see $log)")
    else
        summary+=("$target: ${runs:-?} executions, no fault")
    fi
done

echo "=== fuzzing summary"
printf '  %s\n' "${summary[@]}"
exit "$status"
