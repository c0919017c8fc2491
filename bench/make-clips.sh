#!/usr/bin/env bash
# Makes the benchmark sources once: a 2-minute and a 20-minute 1920x1080 25 fps
# H.264 clip (B-frames, a keyframe every 250 frames) that pan, zoom and recolour
# a finely detailed picture with a second moving picture on top, and a
# 41-minute 640x360 one cut like a film (film41m.mp4: B-frames, a keyframe
# every 250 frames), long enough that decoding all of it dominates.
#   usage: bench/make-clips.sh [DIR]   (default bench/clips)
set -euo pipefail
dir=${1:-$(dirname "$0")/clips}
mkdir -p "$dir"
command -v ffmpeg >/dev/null || { apt-get update -qq && apt-get install -y -qq ffmpeg >/dev/null; }

still=$dir/still.png
if [[ ! -f $still ]]; then
    ffmpeg -nostdin -loglevel error -y -f lavfi \
        -i "mandelbrot=size=3840x2160:start_scale=0.9:end_pts=1" -frames:v 1 "$still"
fi

make_clip() {  # name seconds
    local out=$dir/$1 secs=$2
    [[ -f $out ]] && return
    ffmpeg -nostdin -loglevel error -y \
        -loop 1 -framerate 25 -i "$still" \
        -f lavfi -i "testsrc2=size=480x270:rate=25" \
        -filter_complex "[0:v]crop=1920:1080:x='960+900*sin(t/7)':y='540+500*cos(t/11)',hue=h='t*6'[bg];\
[bg][1:v]overlay=x='mod(t*150,1440)':y='400+300*sin(t/3)',noise=alls=6:allf=t,format=yuv420p" \
        -t "$secs" -r 25 -c:v libx264 -preset veryfast -bf 3 -g 250 -keyint_min 250 \
        -sc_threshold 0 -crf 23 "$out.tmp.mp4"
    mv "$out.tmp.mp4" "$out"
}
make_clip clip2m.mp4 120
# The long clip is ten copies of the short one joined without re-encoding
# (3000 frames is a whole number of GOPs): encoding 20 minutes of 1080p would
# take longer than every benchmark together.
if [[ ! -f $dir/clip20m.mp4 ]]; then
    list=$dir/concat.txt
    for _ in $(seq 10); do echo "file '$(realpath "$dir/clip2m.mp4")'"; done >"$list"
    ffmpeg -nostdin -loglevel error -y -f concat -safe 0 -i "$list" -c copy "$dir/clip20m.tmp.mp4"
    mv "$dir/clip20m.tmp.mp4" "$dir/clip20m.mp4"
    rm -f "$list"
fi
if [[ ! -f $dir/film41m.mp4 ]]; then
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=640x360:rate=25" \
        -t 2460 -c:v libx264 -preset veryfast -bf 3 -g 250 -keyint_min 250 -sc_threshold 0 \
        -crf 23 -pix_fmt yuv420p "$dir/film41m.tmp.mp4"
    mv "$dir/film41m.tmp.mp4" "$dir/film41m.mp4"
fi
ls -l "$dir"
