#!/usr/bin/env bash
# The directory commands against their peers, one run each (the counts make
# every figure a sum of many operations):
#   - 1,000 directories made in one directory, one process per directory:
#     xtmkdir, e2mkdir (e2tools) and debugfs -w -R "mkdir ...";
#   - 1,000 of them renamed in that directory, one process per rename:
#     xtmv and e2mv (debugfs has no rename);
#   - 1,000 directories made in one call: xtmkdir with 1,000 paths against
#     debugfs -w -f with 1,000 mkdir lines.
# Each tool works on its own copy of the same fresh volume (ext4, 4 KiB
# blocks, 256 MiB, served to xtls as a diskette image); each copy is checked
# with e2fsck -fn afterwards.
#
#   bench/bench_dirs.sh           builds an optimised xtls into build-bench/
#   XTLS_BIN_DIR=DIR bench/...    uses the xtls in DIR instead
#   COUNT=N                       directories (default 1000)
. "$(dirname "$0")/lib.sh"
COUNT=${COUNT:-1000}
bench_start dirs e2fsck

mke2fs -q -F -t ext4 -b 4096 "$WORK/base.vol" 256M >/dev/null
names=()
for ((k = 0; k < COUNT; k++)); do names+=("$(printf 'dir%05d' "$k")"); done

fresh() { cp --sparse=always "$WORK/base.vol" "$WORK/$1.vol"; }
clean() { e2fsck -fn "$WORK/$1.vol" >/dev/null 2>&1 || echo "warning: $1's volume is not clean" >&2; }
xtr() { XTLS_FD0=$WORK/$1.vol XTDISK=/dev/fd0 "${@:2}" >/dev/null; }

# one_per_name TOOL: each directory made by a process of its own.
one_per_name() {
    local tool=$1 name
    fresh "$tool"
    for name in "${names[@]}"; do
        case $tool in
            xtmkdir) xtr "$tool" "$XTLS_BIN_DIR/xtmkdir" -q "/$name" ;;
            e2mkdir) e2mkdir "$WORK/$tool.vol:/$name" 2>/dev/null || echo "$name" >>"$WORK/e2mkdir.failed" ;;
            debugfs) debugfs -w -R "mkdir $name" "$WORK/$tool.vol" >/dev/null 2>&1 ;;
        esac
    done
}

# renames TOOL: each directory renamed by a process of its own (on the
# volume one_per_name left).
renames() {
    local tool=$1 name
    for name in "${names[@]}"; do
        case $tool in
            xtmkdir) xtr "$tool" "$XTLS_BIN_DIR/xtmv" -q "/$name" "/r$name" ;;
            e2mkdir) e2mv "$WORK/$tool.vol:/$name" "/r$name" 2>/dev/null || echo "$name" >>"$WORK/e2mv.failed" ;;
        esac
    done
}

# one_call TOOL: every directory in one process.
one_call() {
    local tool=$1
    fresh "$tool"
    case $tool in
        xtmkdir) xtr "$tool" "$XTLS_BIN_DIR/xtmkdir" -q "${names[@]/#//}" ;;
        debugfs)
            printf 'mkdir %s\n' "${names[@]}" >"$WORK/commands"
            debugfs -w -f "$WORK/commands" "$WORK/$tool.vol" >/dev/null 2>&1 ;;
    esac
}

declare -A T
peers_mk=(debugfs)
peers_mv=()
have e2mkdir && peers_mk+=(e2mkdir)
have e2mv && have e2mkdir && peers_mv+=(e2mkdir)
have e2mkdir || echo "note: e2tools (e2mkdir, e2mv) is not installed; those peers are left out."

echo "$COUNT directories, ext4 with 4 KiB blocks; one run each."
for tool in xtmkdir "${peers_mk[@]}"; do
    T[mk_$tool]=$(time_us one_per_name "$tool")
    if [[ $tool != debugfs ]]; then
        T[mv_$tool]=$(time_us renames "$tool")
    fi
    clean "$tool"
done
for tool in xtmkdir debugfs; do
    T[call_$tool]=$(time_us one_call "$tool")
    clean "$tool"
done

# A peer that failed on some of the directories did less work: it is
# shown, with its failures, but left out of the ratios.
failures() { [[ -f $WORK/$1.failed ]] && wc -l <"$WORK/$1.failed" || echo 0; }
for t in e2mkdir e2mv; do
    n=$(failures "$t")
    ((n == 0)) && continue
    echo "note: $t failed on $n of $COUNT directories (e2mkdir: \"No free space in the directory\" once the directory needs another block); left out of the ratios"
    [[ $t == e2mkdir ]] && peers_mk=(debugfs)
    [[ $t == e2mv ]] && peers_mv=()
done

best() {  # best PREFIX TOOL...: the smallest time of the peers
    local prefix=$1 b='' t
    shift
    for t in "$@"; do
        [[ -z $b || ${T[${prefix}_$t]} -lt $b ]] && b=${T[${prefix}_$t]}
    done
    echo "$b"
}

printf '\n%-34s %12s\n' "case / tool" "ms"
printf '%-34s %12s\n' "mkdir, a process each: xtmkdir" "$(ms "${T[mk_xtmkdir]}")"
for t in debugfs e2mkdir; do [[ -n ${T[mk_$t]:-} ]] && printf '%-34s %12s\n' "  $t" "$(ms "${T[mk_$t]}")"; done
printf '%-34s %12s\n' "rename, a process each: xtmv" "$(ms "${T[mv_xtmkdir]}")"
[[ -n ${T[mv_e2mkdir]:-} ]] && printf '%-34s %12s\n' "  e2mv" "$(ms "${T[mv_e2mkdir]}")"
printf '%-34s %12s\n' "mkdir, one call: xtmkdir" "$(ms "${T[call_xtmkdir]}")"
printf '%-34s %12s\n' "  debugfs -f" "$(ms "${T[call_debugfs]}")"

out=("mkdir_each=$(ratio "${T[mk_xtmkdir]}" "$(best mk "${peers_mk[@]}")")/peer")
((${#peers_mv[@]})) && out+=("rename_each=$(ratio "${T[mv_xtmkdir]}" "$(best mv "${peers_mv[@]}")")/peer")
out+=("mkdir_one_call=$(ratio "${T[call_xtmkdir]}" "${T[call_debugfs]}")/peer")
echo
ratios "${out[@]}"
