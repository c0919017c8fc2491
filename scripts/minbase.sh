#!/usr/bin/env bash
# Makes a fresh minimal Debian bookworm root as a tarball, with mmdebstrap,
# that reaches Debian's packages as this machine does: the same sources and
# the same Acquire settings (proxies, a mirror's dates). The package's and
# the demo's tests install into copies of it; scripts/image.sh imports it as
# the image's base where no registry serves debian:bookworm-slim.
#   usage: scripts/minbase.sh OUT.tar
set -euo pipefail
out=${1:?usage: scripts/minbase.sh OUT.tar}
command -v mmdebstrap >/dev/null ||
    { echo "mmdebstrap is not installed (scripts/deps.sh test installs it)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && grep -qE '^[[:space:]]*(deb|Types:)' "$f" && sources+=("$f")
done
# Only Debian's own archives: other repositories this machine may use are
# not what a fresh Debian root has.
keep=()
for f in "${sources[@]}"; do
    grep -q 'debian' "$f" || continue
    keep+=("$f")
done
((${#keep[@]})) || { echo "no Debian source found in /etc/apt" >&2; exit 1; }
apt-config dump | grep -E '^Acquire::([a-z]+::)?(Proxy|Check-Valid-Until|Check-Date)' \
    >"$work/acquire.conf" || true

mkdir -p "$(dirname "$out")"
mmdebstrap --quiet --variant=minbase --format=tar --aptopt="$work/acquire.conf" \
    bookworm "$out.part" "${keep[@]}"
mv "$out.part" "$out"
