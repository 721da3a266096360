#!/usr/bin/env bash
# Builds xtls and runs every test (unit and end-to-end) with CTest.
#   bash tools/check.sh              plain build in build-test/
#   bash tools/check.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer
#                                    build in build-asan/
# Run as root it first installs missing Debian packages. Ends non-zero when
# the build or any test fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=0
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=1 ;;
        -h|--help) sed -n '2,8s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "check.sh: unknown argument '$arg'" >&2; exit 2 ;;
    esac
done

# shellcheck source=tools/deps.sh
. "$root/tools/deps.sh"
xtls_install_deps test

jobs=${XTLS_JOBS:-$(nproc 2>/dev/null || echo 2)}
if ((sanitize)); then
    build=${XTLS_BUILD_DIR:-$root/build-asan}
    # Debug keeps the sanitizer reports exact; the suite stays small enough.
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DXTLS_SANITIZE=ON)
    asan=halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
    # LeakSanitizer needs ptrace-like access that some sandboxes refuse; use it
    # where a small probe shows that it works.
    probe_dir=$(mktemp -d)
    trap 'rm -rf "$probe_dir"' EXIT
    printf 'int main() { return 0; }\n' >"$probe_dir/p.cpp"
    if c++ -fsanitize=address "$probe_dir/p.cpp" -o "$probe_dir/p" 2>/dev/null &&
        ASAN_OPTIONS=detect_leaks=1 "$probe_dir/p" >/dev/null 2>&1; then
        asan+=:detect_leaks=1
    else
        echo "check.sh: LeakSanitizer unavailable here; leaks are not checked"
        asan+=:detect_leaks=0
    fi
    export ASAN_OPTIONS=$asan
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    echo "ASAN_OPTIONS=$ASAN_OPTIONS"
    echo "UBSAN_OPTIONS=$UBSAN_OPTIONS"
else
    build=${XTLS_BUILD_DIR:-$root/build-test}
    cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_SANITIZE=OFF)
fi

cmake -S "$root" -B "$build" -G Ninja -DXTLS_TESTS=ON "${cmake_args[@]}"
ninja -C "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
