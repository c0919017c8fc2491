#!/usr/bin/env bash
# The package and the image, measured from a clean clone of HEAD:
# - the time from the clean tree to the .deb (scripts/package.sh), and to the
#   image (scripts/image.sh, its minimal Debian base made first, as on a
#   machine that reaches no registry);
# - the .deb's size, and its installed closure (packages and MB) on a fresh
#   minimal bookworm, with and without Recommends; the biggest packages in
#   it, and how much each of the package's own Depends alone would bring;
# - the image's size against the same base with Debian's ffmpeg installed
#   the same way.
# Needs root, mmdebstrap, podman. Pin it for figures on given cores:
#   taskset -c 10-11 bench/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/packaging/tests/root.sh"
source "$root/scripts/podman-env.sh"
work=$(mktemp -d /tmp/package-bench.XXXXXX)
trap 'podman rmi -f localhost/ffmpeg-bench:bookworm >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
podman_workarounds "$work"
seconds() { /usr/bin/time -f %e -o "$work/t" "$@" >"$work/out" 2>"$work/err" ||
    { tail -5 "$work/err"; exit 1; }; cat "$work/t"; }

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
git clone -q --no-local "$root" "$work/tree"
cd "$work/tree"
echo "clean tree to package: $(seconds scripts/package.sh) s"
deb=$(tail -n 1 "$work/out")
podman rmi -f localhost/mosaic-tools:latest localhost/debian-minbase:bookworm >/dev/null 2>&1 || true
echo "package to image, its base made first: $(seconds scripts/image.sh "$deb") s"
printf 'package: %s, %d KB\n' "$(basename "$deb")" $(($(stat -c %s "$deb") / 1024))

# The closure, counted by apt in a fresh root (apt-get -s, sizes from the
# package lists).
scripts/minbase.sh "$work/minbase.tar"
new_root "$work/minbase.tar" "$work/root"
in_root "$work/root" apt-get update -qq
cp "$deb" "$work/root/tmp/"
pkg=/tmp/$(basename "$deb")
to_install() {  # RECOMMENDS PACKAGE...: the names apt would install
    in_root "$work/root" apt-get install -s -o APT::Install-Recommends="$1" "${@:2}" 2>/dev/null |
        awk '/^Inst /{ print $2 }'
}
sizes() {  # NAME...: "SIZE_KB NAME" lines
    in_root "$work/root" apt-cache show --no-all-versions "$@" |
        awk '/^Package:/{ p = $2 } /^Installed-Size:/{ print $2, p }'
}
total() { awk '{ n++; k += $1 } END { printf "%d packages, %.0f MB", n, k / 1024 }'; }
mapfile -t with < <(to_install true "$pkg")
mapfile -t without < <(to_install false "$pkg")
echo "installed closure with Recommends: $(sizes "${with[@]}" | total)"
echo "installed closure without Recommends: $(sizes "${without[@]}" | total)"
echo "biggest in it (MB):"
sizes "${without[@]}" | sort -rn | head -12 | awk '{ printf "  %6.1f %s\n", $1 / 1024, $2 }'
echo "each Depends alone (without Recommends):"
for d in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
    mapfile -t alone < <(to_install false "$d")
    if ((${#alone[@]})); then echo "  $d: $(sizes "${alone[@]}" | total)"; fi
done | sort -t, -k2,2 -rn | head -8

# The image against Debian's ffmpeg on the same base, installed the same way.
sed -e 's|^COPY .*||' -e 's|/tmp/mosaic-tools_\*_amd64.deb|ffmpeg|g' \
    packaging/Containerfile >"$work/Containerfile.ffmpeg"
podman build -q --network host --build-arg BASE=localhost/debian-minbase:bookworm \
    -f "$work/Containerfile.ffmpeg" -t localhost/ffmpeg-bench:bookworm "$work" >/dev/null
size() { podman image inspect --format '{{.Size}}' "$1" | awk '{ printf "%.0f MB", $1 / 1e6 }'; }
echo "image localhost/mosaic-tools:latest: $(size localhost/mosaic-tools:latest)"
echo "the same base with Debian's ffmpeg: $(size localhost/ffmpeg-bench:bookworm)"
echo "the base (minimal bookworm): $(size localhost/debian-minbase:bookworm)"
