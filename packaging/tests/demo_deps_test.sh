#!/usr/bin/env bash
# scripts/demo.sh on a fresh minimal Debian root (no browser, no cluster, no
# Node) installs none of the test tools: its dry run (MOSAIC_DEPS_DRY_RUN=1,
# apt-get -s of the packages it would install) lists the compilers and
# libraries and nothing of the test role, where the tests' own list
# (scripts/deps.sh build run test) has them all. Needs root, the tarball and
# Debian's packages; anything missing is a failure.
#   usage: demo_deps_test.sh MINBASE.tar SOURCE_TREE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/root.sh"
tarball=$1
tree=$(realpath "$2")
[[ $(id -u) -eq 0 ]] || fail "a fresh root is made and entered as root"
work=$(mktemp -d /tmp/demo-deps-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
new_root "$tarball" "$root"
mkdir -p "$root/tmp/tree"
cp -r "$tree/scripts" "$root/tmp/tree/"

in_root "$root" env MOSAIC_DEPS_DRY_RUN=1 bash /tmp/tree/scripts/demo.sh >"$work/demo" 2>&1 ||
    fail "the demo's dry run failed: $(tail -5 "$work/demo")"
in_root "$root" bash /tmp/tree/scripts/deps.sh --dry-run build run test >"$work/tests" 2>&1 ||
    fail "the tests' dry run failed: $(tail -5 "$work/tests")"
# would DRY_RUN_OUTPUT PACKAGE: whether the dry run would install it
would() { awk -v p="$2" '($1 == "Inst" || $1 == "npm:") && $2 == p { found = 1 } END { exit !found }' "$1"; }

for p in g++ cmake ninja-build libopencv-core-dev libavcodec-dev ffmpeg fonts-dejavu-core; do
    would "$work/demo" "$p" || fail "the demo would not install $p: $(head -5 "$work/demo")"
done
test_tools=(chromium slurm-wlm slurmctld slurmd munge nodejs npm shaka-player
    tesseract-ocr mmdebstrap podman lintian)
for p in "${test_tools[@]}"; do
    ! would "$work/demo" "$p" || fail "the demo would install $p, a test tool"
    would "$work/tests" "$p" || fail "the tests' list would not install $p"
done
echo "demo: $(grep -c '^Inst ' "$work/demo") packages on a fresh root, no test tool;" \
    "the tests: $(grep -c '^Inst ' "$work/tests") packages"
