#!/usr/bin/env bash
# Builds xtls into build/, makes the demo disk build/demo.img (see
# tools/make_demo_disk.sh) and runs xtls on it: the partition tables, then a
# listing of the root directory of its first partition. Run as root it first
# installs missing Debian packages.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=tools/deps.sh
. tools/deps.sh
xtls_install_deps build

jobs=${XTLS_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXTLS_TESTS=OFF >/dev/null
ninja -C build -j "$jobs" xtls mkdisk
bash tools/make_demo_disk.sh build/demo.img

# Only the demo disk, whatever this shell has set for xtls.
unset XTDISK XTLS PROCESSOR_ARCHITECTURE XTLS_HD1 XTLS_HD2 XTLS_HD3 XTLS_HD0_CHS
export XTLS_HD0=build/demo.img

show() {
    echo
    echo "\$ XTLS_HD0=build/demo.img $*"
    "$@"
}
show build/xtls -part
show build/xtls -s/dev/hda1 /
