# shellcheck shell=bash
# Shared harness for the end-to-end tests: the built program on real disk
# images. A test script starts with
#
#     . "$(dirname "$0")/lib.sh"
#
# and ends with `finish`. CTest runs each tests/e2e/test_*.sh with
# XTLS_BIN_DIR (where xtls, its five links and mkdisk are) and XTLS_SOURCE_DIR;
# exit status 77 means skipped.
#
# Running the program:
#   xt [VAR=value | -u VAR]... NAME [ARG]...
#       runs $XTLS_BIN_DIR/NAME (or NAME itself when it holds a "/") with the
#       given environment changes; standard input is $XT_STDIN when set, else
#       empty. Leaves XT_STATUS, and the output in the files $XT_OUT (standard
#       output) and $XT_ERR (standard error). The drive map and the other
#       variables the program reads are unset at start, and TZ is UTC. A run
#       longer than $XT_TIMEOUT seconds (120) is stopped: status 124.
# Assertions (each counts one pass or one failure and goes on):
#   assert_eq DESC WANT GOT            two texts, byte for byte
#   assert_status DESC WANT            XT_STATUS of the last run
#   assert_stdout DESC WANT            standard output of the last run, exactly
#   assert_stdout_starts DESC WANT     its first bytes
#   assert_run DESC STATUS WANT        status and exact standard output at once
#   expect_run DESC STATUS WANT [VAR=value | -u VAR]... NAME [ARG]...
#                                      xt, then assert_run: one row of a table
#   assert_file_eq DESC WANTFILE GOTFILE
#   assert_true DESC COMMAND...        the command succeeds
#   e2fsck_clean DESC IMAGE            e2fsck -fn finds nothing to mend
#   only_reclaimable REPORT            every finding of an e2fsck -fn report
#                                      is space e2fsck reclaims
#   image_unchanged DESC IMAGE SUM     the image's checksum is still SUM
# Images:
#   make_volume OUT KIB [MKE2FS_OPTIONS [DEBUGFS_COMMANDS]]
#   debugfs_do IMAGE COMMANDS          debugfs -w, one command a line
#   debugfs_cat IMAGE PATH             a file's contents on standard output
#   make_disk OUT CYLINDERS HEADS SECTORS [MKDISK_ARG]...
#                                      (mkdisk --help tells the arguments:
#                                      --primary, --extended, --logical,
#                                      --fill, --poke)
#   put_volume DISK START_SECTOR VOLUME
#   in_disk DISK START_SECTOR          "DISK?offset=BYTES": e2fsprogs tools
#                                      reach the partition's volume through it
#   poke IMAGE OFFSET BYTE...          writes hexadecimal bytes (e.g. 55 aa)
#   image_sum IMAGE                    a checksum to give image_unchanged
# Other helpers: section TITLE, skip_all REASON (exit 77), skip DESC,
# fatal MESSAGE (broken fixture: exit 1), can_loop_mount, loop_mount, finish.

set -uo pipefail

E2E_NAME=$(basename "${0%.sh}")
: "${XTLS_SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${XTLS_BIN_DIR:=$XTLS_SOURCE_DIR/build-test}"
export PATH="$PATH:/usr/sbin:/sbin"

E2E_PASSED=0
E2E_FAILED=0
E2E_SKIPPED=0
E2E_FINISHED=0
E2E_MOUNTS=()

fatal() {
    echo "FAIL: $*"
    exit 1
}

skip_all() {
    echo "SKIP: $*"
    E2E_FINISHED=1
    exit 77
}

if [[ ! -x $XTLS_BIN_DIR/xtls ]]; then
    fatal "no xtls executable in XTLS_BIN_DIR=$XTLS_BIN_DIR"
fi
for tool in mke2fs debugfs e2fsck; do
    command -v "$tool" >/dev/null || skip_all "$tool (e2fsprogs) is not installed"
done

E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/xtls-$E2E_NAME.XXXXXX") || fatal "no temporary directory"
XT_OUT=$E2E_TMP/.stdout
XT_ERR=$E2E_TMP/.stderr
XT_STATUS=

e2e_cleanup() {
    local status=$? m
    for m in "${E2E_MOUNTS[@]}"; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
    done
    if ((!E2E_FINISHED)); then
        echo "FAIL: $E2E_NAME stopped before its end (status $status)"
        status=1
    fi
    if [[ -n ${XTLS_KEEP_TMP:-} ]]; then
        echo "temporary files kept in $E2E_TMP"
    else
        rm -rf "$E2E_TMP"
    fi
    exit "$status"
}
trap e2e_cleanup EXIT

# What the program reads from its environment; every run starts without it.
unset XTDISK XTLS PROCESSOR_ARCHITECTURE
for v in HD0 HD1 HD2 HD3 FD0 FD1; do unset "XTLS_$v" "XTLS_${v}_CHS"; done
export TZ=UTC

# ---------------------------------------------------------------- reporting

section() { printf '\n== %s\n' "$*"; }

pass() {
    E2E_PASSED=$((E2E_PASSED + 1))
    echo "ok   $1"
}

fail() {
    E2E_FAILED=$((E2E_FAILED + 1))
    echo "FAIL $1"
    shift
    local line
    for line in "$@"; do printf '     %s\n' "$line"; done
}

skip() {
    E2E_SKIPPED=$((E2E_SKIPPED + 1))
    echo "SKIP: $*"
}

# Shows two files as a unified diff with line ends ($) and control bytes (^X)
# made visible, so that a missing or doubled line feed shows.
show_diff() {
    diff -u --label want --label got <(cat -A "$1") <(cat -A "$2") | head -n 60 | sed 's/^/     /'
}

assert_file_eq() {
    if cmp -s "$2" "$3"; then
        pass "$1"
    else
        fail "$1"
        show_diff "$2" "$3"
    fi
}

assert_eq() {
    printf '%s' "$2" >"$E2E_TMP/.want"
    printf '%s' "$3" >"$E2E_TMP/.got"
    assert_file_eq "$1" "$E2E_TMP/.want" "$E2E_TMP/.got"
}

assert_status() {
    if [[ $XT_STATUS == "$2" ]]; then
        pass "$1"
    else
        fail "$1" "exit status $XT_STATUS, want $2" "stdout: $(head -c 400 "$XT_OUT")" \
            "stderr: $(head -c 400 "$XT_ERR")"
    fi
}

assert_stdout() {
    printf '%s' "$2" >"$E2E_TMP/.want"
    assert_file_eq "$1" "$E2E_TMP/.want" "$XT_OUT"
}

assert_stdout_starts() {
    printf '%s' "$2" >"$E2E_TMP/.want"
    head -c "$(wc -c <"$E2E_TMP/.want")" "$XT_OUT" >"$E2E_TMP/.got"
    if cmp -s "$E2E_TMP/.want" "$E2E_TMP/.got"; then
        pass "$1"
    else
        fail "$1"
        show_diff "$E2E_TMP/.want" "$E2E_TMP/.got"
    fi
}

assert_run() {
    printf '%s' "$3" >"$E2E_TMP/.want"
    if [[ $XT_STATUS == "$2" ]] && cmp -s "$E2E_TMP/.want" "$XT_OUT"; then
        pass "$1"
    else
        fail "$1"
        [[ $XT_STATUS == "$2" ]] || echo "     exit status $XT_STATUS, want $2"
        cmp -s "$E2E_TMP/.want" "$XT_OUT" || show_diff "$E2E_TMP/.want" "$XT_OUT"
        [[ -s $XT_ERR ]] && echo "     stderr: $(head -c 400 "$XT_ERR")"
    fi
}

expect_run() {
    local desc=$1 status=$2 want=$3
    shift 3
    xt "$@"
    assert_run "$desc" "$status" "$want"
}

assert_true() {
    local desc=$1
    shift
    if "$@" >"$E2E_TMP/.cmd" 2>&1; then
        pass "$desc"
    else
        fail "$desc" "command failed: $*" "$(head -c 400 "$E2E_TMP/.cmd")"
    fi
}

# Closing line; the exit status tells CTest: 1 on any failure, 77 when
# everything was skipped.
finish() {
    E2E_FINISHED=1
    echo
    echo "$E2E_NAME: $E2E_PASSED passed, $E2E_FAILED failed, $E2E_SKIPPED skipped"
    ((E2E_FAILED > 0)) && exit 1
    ((E2E_PASSED == 0 && E2E_SKIPPED > 0)) && exit 77
    exit 0
}

# ------------------------------------------------------------ the program

xt() {
    local envargs=()
    while (($#)); do
        case "$1" in
            -u) envargs+=(-u "$2"); shift 2 ;;
            *=*) envargs+=("$1"); shift ;;
            *) break ;;
        esac
    done
    (($#)) || fatal "xt: no program named"
    local prog=$1
    shift
    [[ $prog == */* ]] || prog=$XTLS_BIN_DIR/$prog
    # A run that hangs (a loop in a damaged structure) ends with status 124.
    local limit=(timeout -k 5 "${XT_TIMEOUT:-120}")
    if [[ -n ${XT_STDIN+set} ]]; then
        printf '%s' "$XT_STDIN" | "${limit[@]}" env "${envargs[@]}" "$prog" "$@" >"$XT_OUT" 2>"$XT_ERR"
    else
        "${limit[@]}" env "${envargs[@]}" "$prog" "$@" </dev/null >"$XT_OUT" 2>"$XT_ERR"
    fi
    XT_STATUS=$?
    ((XT_STATUS != 124)) || echo "     (timed out after ${XT_TIMEOUT:-120} s: ${prog##*/} $*)"
    # A sanitizer report is a failure whatever the program printed.
    if grep -qE '^(==[0-9]+==ERROR|SUMMARY: (Address|Undefined|Leak)Sanitizer)|runtime error:' "$XT_ERR"; then
        fail "sanitizer report from: ${prog##*/} $*" "$(head -n 30 "$XT_ERR")"
    fi
    return 0
}

# ---------------------------------------------------------------- images

image_sum() { sha256sum "$1" | cut -d' ' -f1; }

image_unchanged() {
    local now
    now=$(image_sum "$2")
    if [[ $now == "$3" ]]; then
        pass "$1"
    else
        fail "$1" "image $2 changed"
    fi
}

# debugfs reports failed commands on standard error and still exits 0; any
# line there other than its banner means the fixture is not what was meant.
debugfs_do() {
    local image=$1 commands=$2
    printf '%s\n' "$commands" >"$E2E_TMP/.debugfs"
    debugfs -w -f "$E2E_TMP/.debugfs" "$image" >"$E2E_TMP/.debugfs.out" 2>"$E2E_TMP/.debugfs.err" ||
        fatal "debugfs failed on $image: $(cat "$E2E_TMP/.debugfs.err")"
    if grep -v '^debugfs [0-9]' "$E2E_TMP/.debugfs.err" | grep -q .; then
        fatal "debugfs on $image: $(grep -v '^debugfs [0-9]' "$E2E_TMP/.debugfs.err")"
    fi
}

debugfs_cat() {
    debugfs -R "cat $2" "$1" 2>/dev/null
}

# A fresh volume of KIB KiB; by default revision 0 with 1 KiB blocks and no
# features, the kind the program serves. Pass "-d DIR" among the options to
# fill it from a directory tree.
make_volume() {
    local out=$1 kib=$2 options=${3:--r 0 -b 1024 -O none} commands=${4:-}
    rm -f "$out"
    truncate -s "${kib}K" "$out" || fatal "cannot create $out"
    # shellcheck disable=SC2086 # the options are words on purpose
    mke2fs -q -F -t ext2 $options "$out" >"$E2E_TMP/.mke2fs" 2>&1 ||
        fatal "mke2fs $options $out: $(cat "$E2E_TMP/.mke2fs")"
    [[ -z $commands ]] || debugfs_do "$out" "$commands"
}

e2fsck_clean() {
    if e2fsck -fn "$2" >"$E2E_TMP/.e2fsck" 2>&1; then
        pass "$1"
    else
        fail "$1" "e2fsck -fn $2 found faults:"
        sed 's/^/     /' "$E2E_TMP/.e2fsck" | head -n 30
    fi
}

in_disk() { printf '%s?offset=%s' "$1" $(($2 * 512)); }

put_volume() {
    dd if="$3" of="$1" bs=512 seek="$2" conv=notrunc status=none ||
        fatal "cannot put $3 into $1 at sector $2"
}

poke() {
    local image=$1 offset=$2 bytes='' b
    shift 2
    for b in "$@"; do bytes+="\\x$b"; done
    # shellcheck disable=SC2059 # the bytes are escapes on purpose
    printf "$bytes" | dd of="$image" bs=1 seek="$offset" conv=notrunc status=none ||
        fatal "cannot write into $image at $offset"
}

# A whole hard disk of CYLINDERS x HEADS x SECTORS sectors (sparse) with the
# partition table that mkdisk writes from the further arguments.
make_disk() {
    local out=$1 cylinders=$2 heads=$3 sectors=$4
    shift 4
    [[ -x $XTLS_BIN_DIR/mkdisk ]] || fatal "no mkdisk in $XTLS_BIN_DIR"
    "$XTLS_BIN_DIR/mkdisk" "$out" --cylinders "$cylinders" --heads "$heads" --sectors "$sectors" "$@" \
        >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk $out $*: $(cat "$E2E_TMP/.mkdisk")"
}

# ------------------------------------------------------------ loop mounts

# True when this run may check images against the kernel's own ext2 driver:
# root, loop devices, and a trial mount of a small volume that works.
E2E_LOOP=
can_loop_mount() {
    if [[ -z $E2E_LOOP ]]; then
        E2E_LOOP=no
        if [[ $(id -u) == 0 ]] && command -v losetup >/dev/null && command -v mount >/dev/null; then
            local probe=$E2E_TMP/.probe.img dir=$E2E_TMP/.probe.mnt
            mkdir -p "$dir"
            if mke2fs -q -F -t ext2 "$probe" 256 >/dev/null 2>&1 &&
                timeout 20 mount -o loop,ro "$probe" "$dir" >/dev/null 2>&1; then
                umount "$dir" 2>/dev/null
                E2E_LOOP=yes
            fi
            rm -f "$probe"
        fi
    fi
    [[ $E2E_LOOP == yes ]]
}

# loop_mount IMAGE DIR [OPTIONS]: mounts (read-only unless the options say
# otherwise); unmounted when the test ends. Use OPTIONS offset=BYTES for a
# partition inside a disk.
loop_mount() {
    local options=loop,${3:-ro}
    mkdir -p "$2"
    mount -o "$options" "$1" "$2" || fatal "mount -o $options $1 $2 failed"
    E2E_MOUNTS+=("$2")
}

loop_umount() {
    umount "$1" || fatal "umount $1 failed"
    local keep=() m
    for m in "${E2E_MOUNTS[@]}"; do [[ $m == "$1" ]] || keep+=("$m"); done
    E2E_MOUNTS=("${keep[@]}")
}

# only_reclaimable REPORT: every finding of an e2fsck -fn report is space
# that e2fsck reclaims.
only_reclaimable() {
    local line
    while IFS= read -r line; do
        case $line in
            '' | Pass* | 'e2fsck 1.'* | *'was not cleanly unmounted'* | *' files ('*' blocks') ;;
            *'WARNING: Filesystem still has errors'* | '***'*) ;;
            'Block bitmap differences: Group '*' block bitmap does not match checksum.' | \
                'Inode bitmap differences: Group '*' inode bitmap does not match checksum.' | 'IGNORED.')
                # A bitmap written, its group's descriptor (which holds the
                # bitmap's checksum) not yet: the bits are right, the
                # checksum is the old one.
                ;;
            'Block bitmap differences:'* | 'Inode bitmap differences:'*)
                # Only "-": marked in use, owned by nothing.
                [[ ${line#*differences:} =~ ^[[:space:]]*(-[0-9()-]+[[:space:]]*)+$ ]] || return 1 ;;
            'Fix? no' | 'Clear? no' | 'Connect to /lost+found? no' | 'Create? no') ;;
            'Free blocks count wrong'* | 'Free inodes count wrong'* | 'Directories count wrong'*) ;;
            'Unattached inode '* | 'Unattached zero-length inode '*) ;;
            'Inode '*' ref count is '*', should be '*)
                local counts=${line#* ref count is }
                local have=${counts%%,*} want=${counts##*should be }
                want=${want%%.*}
                ((have > want)) || return 1 ;;
            *) return 1 ;;
        esac
    done <"$1"
}
