#!/usr/bin/env bash
# Builds the container image localhost/mosaic-tools (tagged latest and with
# the package's version) with podman from packaging/Containerfile: the Debian
# package (scripts/package.sh makes it, unless DEB is given) on Debian
# bookworm. The base is debian:bookworm-slim where a registry serves it;
# where none does, a minimal bookworm made from Debian's packages
# (scripts/minbase.sh, or MINBASE.tar when given), imported into podman as
# localhost/debian-minbase:bookworm (and kept for the next build).
# Prints the image's name on its last line.
#   usage: scripts/image.sh [--base-tar MINBASE.tar] [DEB]
#          scripts/image.sh --name      (only prints the name it tags)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
image=localhost/mosaic-tools
if [[ ${1-} == --name ]]; then
    echo "$image:latest"
    exit 0
fi
base_tar=
if [[ ${1-} == --base-tar ]]; then
    base_tar=$(realpath "${2:?--base-tar needs a tarball}")
    shift 2
fi
deb=${1:-}
command -v podman >/dev/null || { echo "podman is not installed (apt-get install podman runc)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source scripts/podman-env.sh
podman_workarounds "$work"

[[ -n $deb ]] || deb=$(scripts/package.sh | tail -n 1)
[[ -f $deb ]] || { echo "no package at $deb" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)

base=docker.io/library/debian:bookworm-slim
have_slim() { podman image exists "$base" || podman pull -q "$base" >/dev/null 2>&1; }
if [[ -n $base_tar ]] || ! have_slim; then
    echo "No registry serves $base: a minimal bookworm from Debian's packages is the base" >&2
    base=localhost/debian-minbase:bookworm
    # One made by an earlier run is taken again, unless a tarball is given.
    if [[ -n $base_tar ]] || ! podman image exists "$base"; then
        if [[ -z $base_tar ]]; then
            base_tar=$work/minbase.tar
            scripts/minbase.sh "$base_tar"
        fi
        podman import -q "$base_tar" "$base" >/dev/null
    fi
fi

mkdir "$work/context"
cp "$deb" "$work/context/"
# The host's network: the build only reaches Debian's packages, as the host does.
podman build -q --network host --build-arg BASE="$base" -f packaging/Containerfile \
    -t "$image:latest" -t "$image:${version//+/_}" "$work/context" >&2
echo "$image:latest"
