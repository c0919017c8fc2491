#!/usr/bin/env bash
# What deinterlacing costs: a 4x4 sheet (and fast=1 sheet) of a 1080i clip
# against the same sheet of the same clip encoded progressive. The clips (10 s,
# 1920x1080, 25 frames a second, H.264 at 9 Mbit/s with B-frames and a
# keyframe every 25 frames, as TV recordings and camcorders have them) pan
# the benchmark still; the interlaced one weaves 50 fields a second (MBAFF,
# top field first), the progressive one takes every other of those 50
# pictures whole. The same bit rate keeps the decoding alike: at the same
# quality the woven fields take twice the bits, and decoding them 1.7 times
# the time, deinterlacing or not. ffmpeg decoding each clip whole on one
# thread is timed too.
#   usage: bench/interlace.sh [BIN_DIR]   (default build/release/bin)
#   RUNS=7 runs each sheet that often (default 5), alternating; the table
#   gives each run and the medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
dir=$here/clips
mkdir -p "$dir"
# The still that make-clips.sh pans, without its long clips.
if [[ ! -f $dir/still.png ]]; then
    ffmpeg -nostdin -loglevel error -y -f lavfi \
        -i "mandelbrot=size=3840x2160:start_scale=0.9:end_pts=1" -frames:v 1 "$dir/still.png"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_pan() {  # name vf x264-extra
    local out=$dir/$1
    [[ -f $out ]] && return
    ffmpeg -nostdin -loglevel error -y -loop 1 -framerate 50 -i "$dir/still.png" \
        -vf "crop=1920:1080:x='960+900*sin(t/3)':y='540+400*cos(t/5)',format=yuv420p,$2" \
        -t 10 -c:v libx264 -preset veryfast -bf 3 -g 25 -b:v 9M $3 "$out.tmp.m2ts"
    mv "$out.tmp.m2ts" "$out"
}
make_pan pan1080i9.m2ts "tinterlace=interleave_top,setfield=tff" "-flags +ilme+ildct -x264-params tff=1"
make_pan pan1080p9.m2ts "framestep=2" ""

runs=${RUNS:-5}
rows=$work/rows
echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
for ((r = 1; r <= runs; ++r)); do
    for clip in pan1080i pan1080p; do
        for mode in "" fast=1; do
            timed "$clip 4x4 ${mode:-all frames} #$r" "$bin/mosaicshot" width=1920 cols=4 rows=4 \
                $mode "$dir/${clip}9.m2ts" "$work/s.png" | tee -a "$rows"
        done
        timed "$clip ffmpeg decoding all #$r" ffmpeg -nostdin -v error -threads 1 \
            -i "$dir/${clip}9.m2ts" -f null - | tee -a "$rows"
    done
done
echo
echo "Medians of $runs runs:"
echo
echo "| sheet | wall s | CPU s | wall 1080i / 1080p | CPU 1080i / 1080p |"
echo "|---|---|---|---|---|"
awk -F'|' '
    function median(list,   n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        label = $2; sub(/ #[0-9]+ *$/, "", label); sub(/^ */, "", label)
        wall[label] = wall[label] " " $3; cpu[label] = cpu[label] " " $4
    }
    END {
        for (mode in wall) if (mode ~ /^pan1080i/) {
            other = mode; sub(/1080i/, "1080p", other)
            wi = median(wall[mode]); ci = median(cpu[mode]); wp = median(wall[other]); cp = median(cpu[other])
            printf "| %s | %.2f | %.2f | | |\n", other, wp, cp
            printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", mode, wi, ci, wi / wp, ci / cp
        }
    }' "$rows"
