#!/usr/bin/env bash
# Times tweenix and prints Markdown tables:
#   (a) the motion search alone, per call, on thumbnails of the panning clip:
#       the windowed search as a run does it, and the exhaustive search on a
#       panning pair, two black frames, a cut and cuts to and from black;
#   (b) a whole run at ratio 2 on a 1280x720, 30 fps, 10 s clip panning over a
#       photograph, next to ffmpeg's minterpolate (fps=60:mi_mode=mci) and
#       framerate (fps=60) filters, all writing MPEG-4 part 2 into .avi;
#   (c) the same run on the same clip with seconds 4 to 6 black.
#   usage: bench/tween.sh
#   env:   TWEENIX=...  binary to time (default: built into build/bench-tween)
#          SKIP_FFMPEG=1 leave out the two ffmpeg filters (they take minutes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timed.sh"
need_tools

clips=$root/bench/clips
out=$root/bench/results/tween
mkdir -p "$clips" "$out"

build=$root/build/bench-tween
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF \
    "-DMOSAIC_SKIP_TOOLS=mosaicshot;mosaicreel;mosaicloop;loopforge" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tweenix tweenix_motion_bench >/dev/null
tweenix=${TWEENIX:-$build/bin/tweenix}

# The picture: a photograph from Debian's MATE wallpapers (a detailed painting
# shot at 3840x2160); a fractal if that package cannot be had.
photo=$clips/tween-photo.png
if [[ ! -f $photo ]]; then
    jpg=/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg
    [[ -f $jpg ]] || apt-get install -y -qq mate-backgrounds >/dev/null 2>&1 ||
        { apt-get update -qq && apt-get install -y -qq mate-backgrounds >/dev/null 2>&1; } || true
    if [[ -f $jpg ]]; then
        ffmpeg -nostdin -loglevel error -y -i "$jpg" -vf scale=1920:1080 "$photo"
    else
        ffmpeg -nostdin -loglevel error -y -f lavfi -i "mandelbrot=size=1920x1080:end_pts=1" \
            -frames:v 1 "$photo"
    fi
fi

# 60 px/s right and 20 px/s down over the picture: 2 and 2/3 source pixels a frame.
make_clip() {  # name extra-filter
    local clip=$clips/$1
    [[ -f $clip ]] && return
    ffmpeg -nostdin -loglevel error -y -loop 1 -framerate 30 -i "$photo" \
        -vf "crop=1280:720:x='t*60':y='t*20'$2,format=yuv420p" \
        -t 10 -c:v libx264 -preset fast -crf 20 "$clip.tmp.mp4"
    mv "$clip.tmp.mp4" "$clip"
}
make_clip tween-pan.mp4 ""
make_clip tween-black.mp4 ",drawbox=enable='between(t,4,6)':color=black:t=fill"
pan=$clips/tween-pan.mp4
black=$clips/tween-black.mp4

echo "## tweenix: motion search alone ($(nproc) cores)"
echo
echo '```'
echo "\$ tweenix_motion_bench $pan 120"
"$build/bin/tweenix_motion_bench" "$pan" 120
echo '```'
echo
echo "## tweenix: whole runs, 1280x720 30 fps 10 s (300 frames), 600 frames out"
echo
echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
timed "tweenix ratio=2, panning clip" "$tweenix" ratio=2 "$pan" "$out/pan.avi"
timed "tweenix ratio=2, panning clip with 2 s black" "$tweenix" ratio=2 "$black" "$out/black.avi"
if [[ -z ${SKIP_FFMPEG:-} ]]; then
    timed "ffmpeg minterpolate=fps=60:mi_mode=mci, panning clip" \
        ffmpeg -nostdin -loglevel error -y -i "$pan" -vf "minterpolate=fps=60:mi_mode=mci" \
        -c:v mpeg4 "$out/minterpolate.avi"
    timed "ffmpeg framerate=fps=60, panning clip" \
        ffmpeg -nostdin -loglevel error -y -i "$pan" -vf "framerate=fps=60" \
        -c:v mpeg4 "$out/framerate.avi"
fi
echo
echo "Commands: \`tweenix ratio=2 CLIP OUT.avi\` (DIVX, 599 frames at 30 fps);"
echo "\`ffmpeg -i CLIP -vf FILTER -c:v mpeg4 OUT.avi\` (600 frames at 60 fps)."
