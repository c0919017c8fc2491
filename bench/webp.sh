#!/usr/bin/env bash
# Animated WebP against loopforge's GIF and ffmpeg's libwebp_anim on the GIF
# benchmark's 30 JPEG pictures (1024x576, bench/gif.sh): wall time, CPU time
# and peak memory (/usr/bin/time -v), best of RUNS runs; file size; and the
# mean PSNR of every frame as headless Chromium decodes the file (WebCodecs
# ImageDecoder) against its source picture as Chromium decodes that.
#   usage: bench/webp.sh [QUALITY ...]     (default: loopforge's default, 75)
#   GIF_BIN=DIR uses loopforge from DIR instead of building it into build/bench.
#   RUNS=N runs every command N times (default 3) and keeps the fastest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timed.sh"
need_tools
command -v chromium >/dev/null || { echo "chromium is not installed: scripts/deps.sh installs it" >&2; exit 1; }
qualities=("$@")
((${#qualities[@]})) || qualities=(75)
runs=${RUNS:-3}

bin=${GIF_BIN:-}
if [[ -z $bin ]]; then
    cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF >/dev/null
    cmake --build "$root/build/bench" -j "$(nproc)" --target loopforge >/dev/null
    bin=$root/build/bench/bin
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/frames"

# The GIF benchmark's pictures: six seconds of video, every fifth frame.
ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "mandelbrot=size=1024x576:rate=25" \
    -f lavfi -i "testsrc2=size=256x144:rate=25" \
    -filter_complex "[0:v][1:v]overlay=x='mod(t*110,768)':y='216+180*sin(t*0.7)',format=yuv420p" \
    -t 6 -c:v libx264 -preset fast -crf 20 "$work/clip.mp4"
ffmpeg -nostdin -loglevel error -y -i "$work/clip.mp4" -vf fps=5 -frames:v 30 -q:v 2 \
    -start_number 0 "$work/frames/%02d.jpg"
ls "$work"/frames/*.jpg >"$work/list.dat"
sources=$(ls "$work"/frames/*.jpg | paste -sd '|')

# Fastest of $runs runs, as a table row.
best() {
    local label=$1 row fastest=""
    shift
    for ((i = 0; i < runs; i++)); do
        row=$(timed "$label" "$@")
        if [[ -z $fastest ]] || awk -v a="$row" -v b="$fastest" \
            'BEGIN { split(a, x, "|"); split(b, y, "|"); exit !(x[3] + 0 < y[3] + 0) }'; then
            fastest=$row
        fi
    done
    echo "$fastest"
}

# "frames, loop, duration, mean PSNR" of a file as Chromium shows it.
shown() {
    python3 "$root/bench/chromium_eval.py" "file://$root/testkit/anim_frames.html#$1|$sources" |
        awk 'NR == 1 { n = $2 } NR == 2 { loop = $2 } NR > 2 { d = $1; s += $3; k++ }
             END { printf "%d frames, loop %s, %d ms each | %.2f dB", n, loop, d / 1000, s / k }'
}

files=(loopforge.gif)
echo "| tool | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
best "loopforge GIF" "$bin/loopforge" "$work/list.dat" "$work/loopforge.gif" 200
for q in "${qualities[@]}"; do
    best "loopforge WebP q$q" "$bin/loopforge" "quality=$q" "$work/list.dat" "$work/loopforge-q$q.webp" 200
    best "ffmpeg libwebp_anim q$q" ffmpeg -nostdin -loglevel error -y -framerate 5 \
        -i "$work/frames/%02d.jpg" -c:v libwebp_anim -quality "$q" -loop 0 "$work/ffmpeg-q$q.webp"
    files+=("loopforge-q$q.webp" "ffmpeg-q$q.webp")
done
echo
echo "| file | bytes | in Chromium | mean PSNR |"
echo "|---|---|---|---|"
for f in "${files[@]}"; do
    echo "| $f | $(stat -c %s "$work/$f") | $(shown "$work/$f") |"
done
