#!/usr/bin/env bash
# Damaged images: every image of ../shared/corpus/ext2-damaged (real ext2,
# ext3 and ext4 volumes, many of them deliberately broken) is opened as a
# whole diskette and as a logical partition behind an extended table written
# by mkdisk. On each, every directory is listed, recursively, and every file
# and link read. Each run must end with a status (0, or 255 after a message):
# no signal, no hang, no sanitizer report; and the image's bytes must be
# exactly what they were.
#
# Bounds, from the environment:
#   XTLS_SWEEP_COMMANDS   commands per image as a diskette (default 60; a
#                         third less in the partition, which the diskette
#                         sweep has already walked with the same volume)
#   XTLS_SWEEP_TIMEOUT    seconds per command (default 60)
#   XTLS_SWEEP_DEPTH      directory levels below the root (default 6)
#   XTLS_SWEEP_BUDGET     seconds after which no further image is started
#                         (default 720; CTest stops the test at 900); the
#                         images left are reported as skipped
#   XTLS_SWEEP_ONLY       a shell pattern: sweep only the images it matches
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

CORPUS=$XTLS_SOURCE_DIR/../shared/corpus/ext2-damaged
[[ -d $CORPUS ]] || skip_all "no damaged-image corpus at $CORPUS"
command -v gunzip >/dev/null || skip_all "gunzip is not installed"

MAX_COMMANDS=${XTLS_SWEEP_COMMANDS:-60}
TIMEOUT=${XTLS_SWEEP_TIMEOUT:-60}
MAX_DEPTH=${XTLS_SWEEP_DEPTH:-6}
ONLY=${XTLS_SWEEP_ONLY:-*}
BUDGET=${XTLS_SWEEP_BUDGET:-720}

# Totals for the closing report.
IMAGES=0 COMMANDS=0 EXIT_OK=0 EXIT_REFUSED=0 CRASHES=0 HANGS=0 REPORTS=0 CHANGED=0 CAPPED=0

# One sweep's state.
BAD=()       # what went wrong, one line each
RUNS=0

# sweep_run ENV_ASSIGNMENT... -- ARG...: one run of xtls with a time limit;
# standard output in $E2E_TMP/out, standard error in $E2E_TMP/err.
sweep_run() {
    local envs=()
    while [[ $1 != -- ]]; do envs+=("$1"); shift; done
    shift
    RUNS=$((RUNS + 1))
    COMMANDS=$((COMMANDS + 1))
    timeout -k 5 "$TIMEOUT" env "${envs[@]}" "$XTLS_BIN_DIR/xtls" "$@" \
        </dev/null >"$E2E_TMP/out" 2>"$E2E_TMP/err"
    local status=$?
    case $status in
        0) EXIT_OK=$((EXIT_OK + 1)) ;;
        255) EXIT_REFUSED=$((EXIT_REFUSED + 1)) ;;
        124 | 137)
            HANGS=$((HANGS + 1))
            BAD+=("no end within $TIMEOUT s: xtls $*")
            ;;
        *)
            CRASHES=$((CRASHES + 1))
            BAD+=("status $status: xtls $*" "$(tail -n 3 "$E2E_TMP/out" | tr '\n' '|')")
            ;;
    esac
    if grep -qE '^(==[0-9]+==ERROR|SUMMARY: (Address|Undefined|Leak)Sanitizer)|runtime error:' "$E2E_TMP/err"; then
        REPORTS=$((REPORTS + 1))
        BAD+=("sanitizer report from: xtls $*" "$(grep -m 3 -E 'ERROR|runtime error|SUMMARY' "$E2E_TMP/err")")
    fi
}

# The entries of a listing in $E2E_TMP/out as "TYPE NAME" lines: TYPE is the
# first character of the permission text. A listing line is the permission
# text, owner, group and size, the 24-character time and the name (a link's
# name followed by " -> target").
listed_entries() {
    local line re='^(.)[^ ]{9} +[0-9]+ +[0-9]+ +[0-9]+ .{24} (.*)$'
    while IFS= read -r line; do
        [[ $line =~ $re ]] || continue
        local type=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
        if [[ $type == l ]]; then
            name=${name% -> *}
            name=${name%-> Symlink name too long}
        fi
        printf '%s %s\n' "$type" "$name"
    done <"$E2E_TMP/out"
}

# sweep LABEL DRIVE LIMIT ENV_ASSIGNMENT...: lists the root and every
# directory below it, breadth first, and reads every file and link, in at
# most LIMIT commands.
sweep() {
    local label=$1 drive=$2 max_runs=$3
    shift 3
    local envs=("$@") queue=("/") depths=(0) head=0
    local dir depth type name path
    RUNS=0 BAD=()
    while ((head < ${#queue[@]})); do
        dir=${queue[head]} depth=${depths[head]}
        head=$((head + 1))
        ((RUNS < max_runs)) || break
        sweep_run "${envs[@]}" -- "-s$drive" "$dir"
        local entries
        entries=$(listed_entries)
        while IFS=' ' read -r type name; do
            [[ -n $name && $name != . && $name != .. && $name != */* ]] || continue
            path=$dir$name
            ((${#path} < 250)) || continue
            case $type in
                d)
                    ((depth < MAX_DEPTH)) || continue
                    queue+=("$path/")
                    depths+=($((depth + 1)))
                    ;;
                - | l)
                    ((RUNS < max_runs)) || break
                    # Contents go to a DOS file that swallows them: a damaged
                    # size can make a file of many GiB, nearly all holes.
                    sweep_run "${envs[@]}" -- -READ "-s$drive" -q "$path" /dev/null
                    ;;
            esac
        done <<<"$entries"
    done
    if ((head < ${#queue[@]} || RUNS >= max_runs)); then
        CAPPED=$((CAPPED + 1))
    fi
    if ((${#BAD[@]} == 0)); then
        pass "$label: $RUNS commands, each ended with 0 or 255, no sanitizer report"
    else
        fail "$label: $RUNS commands" "${BAD[@]}"
    fi
}

for gz in "$CORPUS"/*.img.gz; do
    base=$(basename "$gz" .img.gz)
    # shellcheck disable=SC2053 # the pattern is meant to match
    [[ $base == $ONLY ]] || continue
    if ((SECONDS > BUDGET)); then
        skip "$base: the sweep's time budget of $BUDGET s is spent"
        continue
    fi
    IMAGES=$((IMAGES + 1))
    section "$base"
    img=$E2E_TMP/$base.img
    gunzip -c "$gz" >"$img" || fatal "cannot decompress $gz"
    bytes=$(stat -c %s "$img")
    sectors=$(((bytes + 511) / 512))

    # As a whole diskette, on 16 heads and 63 sectors (255 heads for images
    # too large for 1024 cylinders of those).
    heads=16
    cylinders=$(((sectors + 16 * 63 - 1) / (16 * 63)))
    if ((cylinders > 1024)); then
        heads=255
        cylinders=$(((sectors + 255 * 63 - 1) / (255 * 63)))
    fi
    sum=$(image_sum "$img")
    sweep "$base as /dev/fd0" /dev/fd0 "$MAX_COMMANDS" "XTLS_FD0=$img" "XTLS_FD0_CHS=$cylinders/$heads/63"
    image_unchanged "$base as /dev/fd0: image unchanged" "$img" "$sum"
    [[ $(image_sum "$img") == "$sum" ]] || CHANGED=$((CHANGED + 1))

    # As logical partition 5 of a hard disk: the extended table in the track
    # before it, the volume after that.
    disk=$E2E_TMP/$base.disk
    make_disk "$disk" $(((sectors + 2 * 16 * 63 + 16 * 63 - 1) / (16 * 63))) 16 63 \
        --extended auto:rest --logical "83:$sectors" --fill "5:$img"
    rm -f "$img"
    disk_cylinders=$(($(stat -c %s "$disk") / (16 * 63 * 512)))
    sum=$(image_sum "$disk")
    sweep "$base in /dev/hda5" /dev/hda5 $((MAX_COMMANDS * 2 / 3)) "XTLS_HD0=$disk" "XTLS_HD0_CHS=$disk_cylinders/16/63"
    image_unchanged "$base in /dev/hda5: disk unchanged" "$disk" "$sum"
    [[ $(image_sum "$disk") == "$sum" ]] || CHANGED=$((CHANGED + 1))
    rm -f "$disk"
done

((IMAGES > 0 || E2E_SKIPPED > 0)) || skip_all "no image in $CORPUS matches '$ONLY'"

echo
echo "corpus sweep: $IMAGES images, each as a diskette and as a logical partition"
echo "  $COMMANDS commands: $EXIT_OK ended with 0, $EXIT_REFUSED with 255 after a message"
echo "  crashes: $CRASHES, hangs: $HANGS, sanitizer reports: $REPORTS, changed images: $CHANGED"
echo "  sweeps that reached the command or depth bound: $CAPPED"
echo "  images left for lack of time: $E2E_SKIPPED"
finish
