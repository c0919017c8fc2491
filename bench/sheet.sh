#!/usr/bin/env bash
# Times mosaicshot against ffmpeg making the same contact sheet two ways:
# decoding everything (select, scale, tile) and one seek per thumbnail.
#   usage: bench/sheet.sh [BIN_DIR]   (default build/release/bin)
#   GRIDS="4 20" limits the grids (default 4 10 20), CLIPS="clip2m" the clips
#   (default clip2m clip20m), SEEK_GRIDS="4" the grids for which ffmpeg also
#   seeks per cell (default: all of GRIDS; 20x20 takes several minutes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
"$here/make-clips.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

width=1920
echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
grids=${GRIDS:-4 10 20}
seek_grids=${SEEK_GRIDS:-$grids}
for clip in ${CLIPS:-clip2m clip20m}; do
    src=$here/clips/$clip.mp4
    frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$src")
    for n in $grids; do
        cells=$((n * n))
        F=$((frames / cells))
        off=$((frames / (cells * 2)))
        # The cell size mosaicshot computes for this width (borders 1, spacing 10).
        cw=$(((width - 2 - 2 * n - (n + 1) * 10) / n))
        ch=$((1080 * cw / 1920))
        timed "$clip ${n}x$n mosaicshot" "$bin/mosaicshot" width=$width cols=$n rows=$n "$src" "$work/m.png"
        timed "$clip ${n}x$n ffmpeg select+tile" ffmpeg -nostdin -loglevel error -y -i "$src" \
            -vf "select='lt(n\,$((cells * F)))*eq(mod(n\,$F)\,$off)',scale=$cw:$ch,tile=${n}x$n" \
            -frames:v 1 -fps_mode vfr "$work/s.png"
        [[ " $seek_grids " == *" $n "* ]] || continue
        rm -f "$work"/c_*.png
        seq 0 $((cells - 1)) | awk -v F="$F" -v off="$off" '{ printf "%d %.4f\n", $1, ($1 * F + off) / 25 }' \
            >"$work/times"
        cat >"$work/seek.sh" <<SEEK
set -e
xargs -P 2 -L 1 sh -c 'ffmpeg -nostdin -loglevel error -y -ss \$2 -i "$src" -frames:v 1 -vf scale=$cw:$ch "$work/c_\$(printf %04d \$1).png"' _ <"$work/times"
ffmpeg -nostdin -loglevel error -y -framerate 1 -i "$work/c_%04d.png" -vf tile=${n}x$n -frames:v 1 "$work/t.png"
SEEK
        timed "$clip ${n}x$n ffmpeg seek per cell" bash "$work/seek.sh"
    done
done
