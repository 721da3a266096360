# shellcheck shell=bash
# Packages the build, the tests and the demo need on a Debian machine.
# Sourced by tools/check.sh, tools/demo.sh and .ci/run:
#   xtls_install_deps build|test|windows|all
# installs what is missing when run as root (apt-get), and otherwise names the
# missing packages and fails.

# What each purpose needs; "test" adds to "build", "windows" adds the cross
# compiler of xtls.exe, wine64 to run it and the table's disk tools, "all"
# adds all of that, the benchmark peers, the memory measure of the
# benchmarks (time) and the second compiler.
XTLS_DEPS_BUILD=(cmake ninja-build g++ e2fsprogs coreutils)
XTLS_DEPS_TEST=(libgtest-dev googletest util-linux mount diffutils strace fdisk gdisk python3 bsdutils groff-base man-db tar libarchive-tools attr acl)
XTLS_DEPS_WINDOWS=(g++-mingw-w64-x86-64-posix wine64 googletest libgtest-dev gdisk fdisk strace bsdutils groff-base)
XTLS_DEPS_ALL=(clang e2tools time)

xtls_missing_packages() {
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii'; then
            printf '%s\n' "$pkg"
        fi
    done
}

xtls_install_deps() {
    local want=("${XTLS_DEPS_BUILD[@]}")
    case "${1:-all}" in
        build) ;;
        test) want+=("${XTLS_DEPS_TEST[@]}") ;;
        windows) want+=("${XTLS_DEPS_WINDOWS[@]}") ;;
        all) want+=("${XTLS_DEPS_TEST[@]}" "${XTLS_DEPS_WINDOWS[@]}" "${XTLS_DEPS_ALL[@]}") ;;
        *) echo "xtls_install_deps: unknown purpose '$1'" >&2; return 2 ;;
    esac
    if ! command -v dpkg-query >/dev/null 2>&1; then
        # Not a Debian system: trust what is on the path and let the build say.
        return 0
    fi
    local missing
    mapfile -t missing < <(xtls_missing_packages "${want[@]}")
    ((${#missing[@]} == 0)) && return 0
    if [[ $(id -u) != 0 ]]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}
