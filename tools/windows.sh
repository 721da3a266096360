#!/usr/bin/env bash
# Builds xtls.exe with the MinGW-w64 cross compiler (build-win/) and runs it
# under wine64 in a throwaway prefix: the unit tests built for Windows, then
# the end-to-end table that compares xtls.exe with the Linux build on the
# same images (tests/e2e/test_windows.sh). Ends non-zero when the build or
# any test fails; prints the time each step took.
#   bash tools/windows.sh            build-win/ and build-test/ (Linux side)
#   bash tools/windows.sh --zip      also makes the zip of the exe and the manual
# Run as root it first installs missing Debian packages.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
zip=0
for arg in "$@"; do
    case "$arg" in
        --zip) zip=1 ;;
        -h|--help) sed -n '2,9s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "windows.sh: unknown argument '$arg'" >&2; exit 2 ;;
    esac
done

# shellcheck source=tools/deps.sh
. "$root/tools/deps.sh"
xtls_install_deps windows

jobs=${XTLS_JOBS:-$(nproc 2>/dev/null || echo 2)}
win_build=${XTLS_WIN_BUILD_DIR:-$root/build-win}
lin_build=${XTLS_BUILD_DIR:-$root/build-test}
started=$SECONDS
step() {
    echo "=== $* ($((SECONDS - started)) s so far) ==="
}

step "cross build"
cmake -S "$root" -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DXTLS_TESTS=ON >/dev/null
ninja -C "$win_build" -j "$jobs" xtls xtls_unit_tests
((zip)) && ninja -C "$win_build" -j "$jobs" windows_zip

# One file that imports nothing beyond Windows' own libraries.
imports=$(x86_64-w64-mingw32-objdump -p "$win_build/xtls.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "xtls.exe imports: $(echo $imports)"
for dll in $imports; do
    case "$dll" in
        kernel32.dll|msvcrt.dll|shell32.dll|advapi32.dll|user32.dll|ntdll.dll|api-ms-win-*) ;;
        *) echo "windows.sh: xtls.exe needs $dll, which Windows does not bring" >&2; exit 1 ;;
    esac
done

step "Linux build for the comparison"
if [[ ! -f $lin_build/build.ninja ]]; then
    cmake -S "$root" -B "$lin_build" -G Ninja -DXTLS_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$lin_build" -j "$jobs" xtls mkdisk

step "wine prefix"
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/xtls-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || echo wineserver)
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1
# One server for every run of the table, not one started per program.
"$wineserver" -p 2>/dev/null || true

step "unit tests under wine"
# Left out, each for its reason:
#  - the suites of the files that make volumes with mke2fs and debugfs, or
#    read them back with debugfs, e2fsck or dumpe2fs, through a shell
#    (make_volume, run_shell and the helpers built on them): neither the
#    shell nor e2fsprogs is a Windows program;
#  - front_names.xtbase_text_survives_eval_in_a_shell: it needs a POSIX
#    shell; the other tests of its suite run.
# The rest runs as on Linux.
tool_suites=$(grep -l 'make_volume\|run_shell\|whole_run\.h\|dir_volumes\.h\|ext2_oracle\.h' \
    "$root"/tests/unit/test_*.cpp | xargs sed -n 's/^TEST\(_F\)\{0,1\}(\([A-Za-z_0-9]*\),.*/\2/p' |
    sort -u | grep -vx 'front_names' | sed 's/$/.*/' | paste -sd: -)
filter="-${tool_suites}:front_names.xtbase_text_survives_eval_in_a_shell"
"$wine" "$win_build/xtls_unit_tests.exe" --gtest_brief=1 "--gtest_filter=$filter"

step "end-to-end table: xtls.exe against the Linux build"
XTLS_WIN_BIN_DIR=$win_build XTLS_BIN_DIR=$lin_build XTLS_SOURCE_DIR=$root XTLS_WINE=$wine \
    bash "$root/tests/e2e/test_windows.sh"

step "done"
echo "windows.sh: the Windows stage took $((SECONDS - started)) s"
