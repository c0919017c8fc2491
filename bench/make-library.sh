#!/usr/bin/env bash
# Makes the folder the folder-run benchmarks time (bench/library.sh and
# bench/scaling.sh), once: clips that exist are kept.
#   usage: bench/make-library.sh [DIR]   (default bench/clips/library)
set -euo pipefail
lib=${1:-$(dirname "$0")/clips/library}

# 28 clips of four codecs and three sizes, 2 s to 60 s, in sub-folders,
# with subtitles, pictures and notes beside them.
make() {  # name seconds size encoder-args...
    local out=$lib/$1 secs=$2 size=$3
    shift 3
    [[ -f $out ]] && return
    mkdir -p "$(dirname "$out")"
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" -t "$secs" \
        "$@" "$out.tmp.${out##*.}"
    mv "$out.tmp.${out##*.}" "$out"
}
h264=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 250)
for i in $(seq 1 8); do make "phone/clip$i.mp4" $((2 + i % 4)) 640x360 "${h264[@]}"; done
for i in $(seq 1 6); do make "camera/2019/day$i.mov" 4 1280x720 -c:v mjpeg -q:v 5; done
for i in $(seq 1 6); do make "old/tape$i.avi" $((3 + i)) 320x240 -c:v mpeg4 -q:v 4; done
for i in $(seq 1 4); do make "films/film$i.mkv" 60 1280x720 "${h264[@]}"; done
for i in $(seq 1 4); do make "films/web/talk$i.webm" $((5 * i)) 640x360 -c:v libvpx -b:v 400k -deadline realtime -cpu-used 8; done
for f in films/film1.srt films/web/notes.nfo camera/2019/cover.jpg readme.txt; do
    [[ -f $lib/$f ]] || echo "not a video" >"$lib/$f"
done
