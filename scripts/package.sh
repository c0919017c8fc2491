#!/usr/bin/env bash
# Builds the Debian package mosaic-tools_VERSION_amd64.deb from the tree:
# the five programs in /usr/bin, their manual pages and bash completion,
# copyright and changelog; Depends computed from the programs by
# dpkg-shlibdeps. Prints the package's path on its last line.
#   usage: scripts/package.sh [BUILD_DIR]     (default build/package)
# A BUILD_DIR configured before (build/release, say) is built as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/package}

bash scripts/deps.sh build >&2
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -GNinja -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF >/dev/null
else
    cmake "$build" >/dev/null  # the version follows the commit
fi
cmake --build "$build" -j "$(nproc)" >&2
rm -f "$build"/mosaic-tools_*.deb
(cd "$build" && cpack -G DEB >&2)
debs=("$build"/mosaic-tools_*_amd64.deb)
[[ -f ${debs[0]} ]] || { echo "cpack made no package in $build" >&2; exit 1; }
realpath "${debs[0]}"
