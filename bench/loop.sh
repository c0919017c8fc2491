#!/usr/bin/env bash
# Times mosaicloop on a clip (4 x 4 grid, 1024 pixels wide, FRAMES frames, so
# 16 x FRAMES cell pictures spread over the whole clip), next to ffmpeg making
# a similar looping grid GIF: every (clip frames / (16 x FRAMES))th frame
# selected, scaled to a cell, tiled 4 x 4, then a palette made and used. Wall
# time, CPU time and peak memory come from /usr/bin/time -v; for mosaicloop
# they include loopforge, which it starts and waits for.
#   usage: bench/loop.sh [CLIP [FRAMES]]   (default bench/clips/clip20m.mp4 30)
#   LOOP_BIN=DIR uses mosaicloop and loopforge from DIR instead of building
#   them into build/bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clip=$(realpath "${1:-$root/bench/clips/clip20m.mp4}")
frames=${2:-30}
[[ -f $clip ]] || { echo "No clip $clip: run bench/make-clips.sh first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { apt-get update -qq && apt-get install -y -qq time >/dev/null; }
command -v ffmpeg >/dev/null || { apt-get update -qq && apt-get install -y -qq ffmpeg >/dev/null; }

bin=${LOOP_BIN:-}
if [[ -z $bin ]]; then
    cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF >/dev/null
    cmake --build "$root/build/bench" -j "$(nproc)" --target mosaicloop loopforge >/dev/null
    bin=$root/build/bench/bin
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the command under /usr/bin/time -v and prints one table row.
measure() {
    local label=$1
    shift
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || {
        cat "$work/out.txt" >&2
        exit 1
    }
    awk -v label="$label" -F': ' '
        /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
        /User time/ { user = $2 }
        /System time/ { sys = $2 }
        /Maximum resident set size/ { rss = $2 }
        END { printf "| %s | %.1f | %.1f | %.0f |\n", label, wall, user + sys, rss / 1024 }
    ' "$work/time.txt"
}

total=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$clip")
step=$((total / (16 * frames)))
echo "Clip: $clip ($total frames), $frames GIF frames, ffmpeg takes every ${step}th frame"
echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GB", $2 / 1048576}' /proc/meminfo)"
echo
echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
measure "mosaicloop width=1024 cols=4 rows=4 frames=$frames" \
    "$bin/mosaicloop" width=1024 cols=4 rows=4 frames="$frames" "$clip" "$work/mosaicloop.gif"
measure "ffmpeg select, scale, tile, palettegen, paletteuse" \
    ffmpeg -nostdin -loglevel error -y -i "$clip" -filter_complex \
    "select='not(mod(n\,$step))',scale=241:135,tile=4x4:margin=12:padding=12,setpts=N/(2*TB),split[a][b];[a]palettegen[p];[b][p]paletteuse" \
    -frames:v "$frames" -r 2 -loop 0 "$work/ffmpeg.gif"
echo
for gif in mosaicloop ffmpeg; do
    echo "$gif.gif: $(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$work/$gif.gif") (width, height, frames), $(stat -c %s "$work/$gif.gif") bytes"
done
