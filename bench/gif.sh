#!/usr/bin/env bash
# Compares loopforge with ImageMagick and ffmpeg on the same 30 JPEG frames
# (1024x576, from a generated zoom into the Mandelbrot set with a test card
# moving over it): wall time, CPU time and peak memory (/usr/bin/time -v),
# file size, and the mean PSNR of every decoded GIF frame against its source
# picture (RGB, the JPEG as libjpeg decodes it).
#   usage: bench/gif.sh
#   GIF_BIN=DIR uses loopforge from DIR instead of building it into build/bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timed.sh"

# /usr/bin/convert is ImageMagick's own; another convert may stand first in PATH.
convert=/usr/bin/convert
missing=()
[[ -x /usr/bin/time ]] || missing+=(time)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
[[ -x $convert ]] || missing+=(imagemagick)
if ((${#missing[@]})); then
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bin=${GIF_BIN:-}
if [[ -z $bin ]]; then
    cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF >/dev/null
    cmake --build "$root/build/bench" -j "$(nproc)" --target loopforge >/dev/null
    bin=$root/build/bench/bin
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/frames" "$work/ref"

# Six seconds of video; every fifth frame makes 30 pictures.
ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "mandelbrot=size=1024x576:rate=25" \
    -f lavfi -i "testsrc2=size=256x144:rate=25" \
    -filter_complex "[0:v][1:v]overlay=x='mod(t*110,768)':y='216+180*sin(t*0.7)',format=yuv420p" \
    -t 6 -c:v libx264 -preset fast -crf 20 "$work/clip.mp4"
ffmpeg -nostdin -loglevel error -y -i "$work/clip.mp4" -vf fps=5 -frames:v 30 -q:v 2 \
    -start_number 0 "$work/frames/%02d.jpg"
for f in "$work"/frames/*.jpg; do
    "$convert" "$f" "$work/ref/$(basename "$f" .jpg).png"
done
ls "$work"/frames/*.jpg >"$work/list.dat"

# Mean over frames of the PSNR of the decoded GIF frame against its reference.
psnr() {
    ffmpeg -nostdin -loglevel error -i "$1" -framerate 5 -i "$work/ref/%02d.png" \
        -lavfi "[0:v]format=rgb24,setpts=N/TB[a];[1:v]format=rgb24,setpts=N/TB[b];[a][b]psnr=stats_file=-" \
        -f null - |
        awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^psnr_avg:/) { v = substr($i, 10); s += (v == "inf") ? 100 : v; n++ } }
             END { printf "%.2f dB over %d frames", s / n, n }'
}

echo "| tool | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
timed loopforge "$bin/loopforge" "$work/list.dat" "$work/loopforge.gif" 200
timed ImageMagick "$convert" -delay 20 -loop 0 "$work"/frames/*.jpg "$work/imagemagick.gif"
timed ffmpeg ffmpeg -nostdin -loglevel error -y -framerate 5 -i "$work/frames/%02d.jpg" \
    -vf "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse" "$work/ffmpeg.gif"
echo
echo "| tool | bytes | mean PSNR |"
echo "|---|---|---|"
for tool in loopforge imagemagick ffmpeg; do
    echo "| $tool | $(stat -c %s "$work/$tool.gif") | $(psnr "$work/$tool.gif") |"
done
