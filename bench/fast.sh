#!/usr/bin/env bash
# Times fast=1 sheets (keyframes only) against ffmpeg decoding only the
# keyframes and against the exact sheets, in turn, RUNS times each, then
# counts the pictures each one decodes.
#   usage: bench/fast.sh [BIN_DIR]   (default build/release/bin; the counts
#   need its mosaicshot_counted)
#   RUNS=3
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
"$here/make-clips.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

film=$here/clips/film41m.mp4
clip=$here/clips/clip2m.mp4
sheet() {  # GRID SOURCE OUT [fast=1]
    local n=$1 src=$2 out=$3
    shift 3
    echo width=1920 cols=$n rows=$n "$@" "$src" "$out"
}
nokey=(ffmpeg -nostdin -loglevel error -skip_frame nokey -i "$film" -f null -)

echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
for _ in $(seq "${RUNS:-3}"); do
    timed "film41m 10x10 fast=1" "$bin/mosaicshot" $(sheet 10 "$film" "$work/f.png" fast=1)
    timed "film41m ffmpeg -skip_frame nokey" "${nokey[@]}"
    timed "film41m 10x10 exact" "$bin/mosaicshot" $(sheet 10 "$film" "$work/e.png")
    timed "clip2m 4x4 fast=1" "$bin/mosaicshot" $(sheet 4 "$clip" "$work/f.png" fast=1)
    timed "clip2m 4x4 exact" "$bin/mosaicshot" $(sheet 4 "$clip" "$work/e.png")
done

echo
echo "| run | pictures decoded |"
echo "|---|---|"
count() {  # LABEL ARGS...
    local label=$1
    shift
    local n
    n=$("$bin/mosaicshot_counted" "$@" 2>&1 >/dev/null | sed -n 's/^pictures decoded: //p')
    echo "| $label | $n |"
}
count "film41m 10x10 fast=1" $(sheet 10 "$film" "$work/f.png" fast=1)
count "film41m 10x10 exact" $(sheet 10 "$film" "$work/e.png")
count "clip2m 4x4 fast=1" $(sheet 4 "$clip" "$work/f.png" fast=1)
count "clip2m 4x4 exact" $(sheet 4 "$clip" "$work/e.png")
# ffmpeg's own count of the frames it decoded (and passed on).
n=$(ffmpeg -nostdin -skip_frame nokey -i "$film" -f null - 2>&1 | tr '\r' '\n' |
    sed -n 's/^frame= *\([0-9]*\).*/\1/p' | tail -1)
echo "| film41m ffmpeg -skip_frame nokey | $n |"
