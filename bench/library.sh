#!/usr/bin/env bash
# Times a folder run of a grid tool against the two ways a user would do it
# without one: a shell loop of single-file runs, and xargs -P 2 of them. Then
# a second folder run, with everything up to date.
#   usage: bench/library.sh [BIN_DIR]   (default build/release/bin)
#   TOOLS="mosaicshot mosaicreel" picks the tools (default mosaicshot),
#   JOBS="1 2 3" adds folder runs with jobs= set (default none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
lib=$here/clips/library
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
videos=$(find "$lib" -type f \( -name '*.mp4' -o -name '*.mov' -o -name '*.avi' -o -name '*.mkv' -o -name '*.webm' \) | wc -l)
others=$(find "$lib" -type f | wc -l)
echo "$videos clips and $((others - videos)) other files in $lib ($(du -sh "$lib" | cut -f1))"
echo

echo "| tool | run | wall s | CPU s | peak MB (largest process) |"
echo "|---|---|---|---|---|"
for tool in ${TOOLS:-mosaicshot}; do
    case $tool in
        mosaicshot) opts=(width=1280 cols=4 rows=4) ext=jpg ;;
        mosaicreel) opts=(width=640 cols=3 rows=3) ext=mp4 ;;
        mosaicloop) opts=(width=480 cols=3 rows=3 frames=6) ext=gif ;;
    esac
    # Source and output of every clip, for the loops.
    (cd "$lib" && find . -type f \( -name '*.mp4' -o -name '*.mov' -o -name '*.avi' -o -name '*.mkv' -o -name '*.webm' \) | sort) |
        while read -r rel; do
            rel=${rel#./}
            echo "$lib/$rel $work/OUT/${rel%.*}.$ext"
        done >"$work/list"
    cat >"$work/loop.sh" <<LOOP
while read -r src out; do
    mkdir -p "\$(dirname "\$out")"
    "$bin/$tool" ${opts[*]} "\$src" "\$out"
done <"$work/list"
LOOP
    cat >"$work/xargs.sh" <<XARGS
xargs -P 2 -n 2 sh -c 'mkdir -p "\$(dirname "\$2")"; exec "$bin/$tool" ${opts[*]} "\$1" "\$2"' _ <"$work/list"
XARGS
    rm -rf "$work/OUT"
    timed "$tool | shell loop, one file at a time" bash "$work/loop.sh"
    rm -rf "$work/OUT"
    timed "$tool | xargs -P 2" bash "$work/xargs.sh"
    rm -rf "$work/folder"
    timed "$tool | folder run" "$bin/$tool" "${opts[@]}" "$lib" "$work/folder"
    timed "$tool | folder run again, all up to date" "$bin/$tool" "${opts[@]}" "$lib" "$work/folder"
    for j in ${JOBS:-}; do
        rm -rf "$work/folder"
        timed "$tool | folder run, jobs=$j" "$bin/$tool" "${opts[@]}" jobs=$j "$lib" "$work/folder"
    done
done
