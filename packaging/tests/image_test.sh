#!/usr/bin/env bash
# The container image, run as a user would: scripts/image.sh builds it (on
# the minimal root's tarball as base, since these machines reach no
# registry); it runs as a non-root user by default and holds no compiler or
# test tool; the Kubernetes manifest's command, every part of it, runs as
# another non-root uid on a folder mounted at /media, and so does a folder
# run of mosaicreel: every output is there, decodes, and belongs to that uid.
# Needs root, podman and the tarball; anything missing is a failure. The
# images it built are removed at the end.
#   usage: image_test.sh MINBASE.tar DEB_OR_FOLDER SOURCE_TREE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/root.sh"
tarball=$(realpath "$1")
deb=$(the_deb "$2")
tree=$(realpath "$3")
[[ $(id -u) -eq 0 ]] || fail "podman runs the image's build as root here"
command -v podman >/dev/null || fail "podman is not installed (scripts/deps.sh test installs it)"
work=$(mktemp -d /tmp/image-test.XXXXXX)
source "$tree/scripts/podman-env.sh"
podman_workarounds "$work"
image=$("$tree/scripts/image.sh" --name)
cleanup() {
    podman rmi -f "$image" "${image%:*}:$(dpkg-deb -f "$deb" Version | tr + _)" \
        localhost/debian-minbase:bookworm >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

built=$("$tree/scripts/image.sh" --base-tar "$tarball" "$deb" 2>"$work/build.log" | tail -n 1) ||
    fail "scripts/image.sh failed: $(tail -5 "$work/build.log")"
[[ $built == "$image" ]] || fail "scripts/image.sh built $built, not $image"

[[ $(podman run --rm --network none "$image" id -u) == 1000 ]] || fail "the image does not run as uid 1000 by default"
tools=$(podman run --rm --network none "$image" sh -c 'for t in cc gcc g++ c++ clang cmake ninja make ffmpeg \
    chromium node npm sbatch munged tesseract mmdebstrap podman; do command -v $t; done;
    dpkg-query -W -f "\${Package}\n" | grep -E -- "-dev$|^(gcc|cpp)(-[0-9]+)?$"' || true)
[[ -z $tools ]] || fail "the image holds build or test tools: $tools"

# A folder of clips, some in a sub-folder, and a file that is not video.
media=$work/media
mkdir -p "$media/Films/sub"
for clip in a.mp4 b.mkv sub/c.mp4; do
    ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=160x120:rate=25" -t 1 \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$media/Films/$clip" ||
        fail "ffmpeg could not make $clip"
done
echo "not a video" >"$media/Films/notes.txt"
uid=4321
chown -R "$uid:$uid" "$media"
script=$(/usr/bin/python3 "$here/manifest.py" "$tree/packaging/kubernetes/sheets-job.yaml" \
    "$tree/README.md" "$image") || fail "the manifest's command cannot be read"
parts=$(grep -o 'JOB_COMPLETION_INDEX/[0-9]*' <<<"$script" | cut -d/ -f2)
podman run --rm --network none --user "$uid:$uid" -v "$media:/media" "$image" sh -c '
    for i in $(seq 0 $(($1 - 1))); do JOB_COMPLETION_INDEX=$i sh -c "$2" || exit 1; done
    mosaicreel width=320 cols=2 rows=2 /media/Films /media/Walls' _ "$parts" "$script" \
    >"$work/run.log" 2>&1 || fail "a folder job failed in the image: $(tail -5 "$work/run.log")"

outputs=()
for rel in a b sub/c; do outputs+=("$media/Sheets/$rel.jpg" "$media/Walls/$rel.mp4"); done
for f in "${outputs[@]}"; do
    [[ -f $f ]] || fail "the folder job made no ${f#"$media/"}"
    [[ $(stat -c %u:%g "$f") == "$uid:$uid" ]] ||
        fail "${f#"$media/"} belongs to $(stat -c %u:%g "$f"), not $uid:$uid"
done
[[ -z $(find "$media/Sheets" "$media/Walls" -name '.*') ]] || fail "temporary files are left"
/usr/bin/python3 "$here/decodes.py" "${outputs[@]}" || fail "an output of the image does not decode"
echo "image $image: $parts parts of the manifest's job and a folder of walls made as uid $uid"
