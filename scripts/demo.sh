#!/usr/bin/env bash
# Builds the tools and runs each of them on VIDEO (or on a generated sample
# clip), writing into out/ and printing every output path.
#   usage: scripts/demo.sh [VIDEO]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
video=${1:-}
if [[ -n $video ]]; then video=$(realpath "$video"); fi
cd "$root"

# Building and running need no test tool (no browser, no cluster). With
# MOSAIC_DEPS_DRY_RUN=1 the demo only lists what apt would install, and stops:
# that is how the tests count what it installs on a fresh machine.
bash scripts/deps.sh ${MOSAIC_DEPS_DRY_RUN:+--dry-run} build run
[[ -z ${MOSAIC_DEPS_DRY_RUN-} ]] || exit 0
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null
bin=$root/build/demo/bin
mkdir -p out

if [[ -z $video ]]; then
    video=$root/out/sample.mp4
    if [[ ! -f $video ]]; then
        echo "Making a sample clip: $video"
        # A zoom into the Mandelbrot set (fine detail everywhere) with a test
        # card gliding across it: motion of the whole picture and of a part.
        ffmpeg -nostdin -loglevel error -y \
            -f lavfi -i "mandelbrot=size=1280x720:rate=25" \
            -f lavfi -i "testsrc2=size=320x180:rate=25" \
            -filter_complex "[0:v][1:v]overlay=x='mod(t*110,960)':y='270+200*sin(t*0.7)',format=yuv420p" \
            -t 16 -c:v libx264 -preset fast -crf 20 -g 50 "$video"
    fi
fi
echo "Source: $video"

# --- mosaicshot ---
if [[ -x $bin/mosaicshot ]]; then
    "$bin/mosaicshot" width=800 cols=4 rows=3 "$video" out/sheet.jpg
    echo "out/sheet.jpg"
    "$bin/mosaicshot" width=800 cols=5 rows=4 label_place=5 images=3 "$video" out/sheets.png
    echo "out/sheets_0.png out/sheets_1.png out/sheets_2.png"
fi
# --- end mosaicshot ---

# --- mosaicreel ---
if [[ -x $bin/mosaicreel ]]; then
    "$bin/mosaicreel" width=1024 cols=4 rows=3 info_file=1 "$video" out/wall.mp4
    echo "out/wall.mp4 out/wall.mp4.info"
fi
# --- end mosaicreel ---

# --- loopforge ---
if [[ -x $bin/loopforge ]]; then
    # Twenty pictures, one every half second from the start of the video.
    rm -rf out/loopforge-frames
    mkdir -p out/loopforge-frames
    ffmpeg -nostdin -loglevel error -y -i "$video" -vf "fps=2,scale=640:-2" -frames:v 20 \
        out/loopforge-frames/%02d.jpg
    # Three-argument form: the list holds the pictures only.
    ls out/loopforge-frames/*.jpg >out/loopforge-frames.dat
    "$bin/loopforge" out/loopforge-frames.dat out/loopforge.gif 150
    echo "out/loopforge.gif"
    # One-argument form: output name and interval head the list.
    { echo "out/loopforge-slow.gif"; echo 500; cat out/loopforge-frames.dat; } >out/loopforge-slow.dat
    "$bin/loopforge" out/loopforge-slow.dat
    echo "out/loopforge-slow.gif"
fi
# --- end loopforge ---

# --- mosaicloop ---
if [[ -x $bin/mosaicloop && -x $bin/loopforge ]]; then
    "$bin/mosaicloop" width=640 cols=4 rows=3 frames=12 delay=250 "$video" out/loop.gif
    echo "out/loop.gif"
fi
# --- end mosaicloop ---

# --- tweenix ---
if [[ -x $bin/tweenix ]]; then
    # Three seconds four times slower: 12 s of slow motion. The per-pair
    # motion lines are many; show the last few.
    "$bin/tweenix" ratio=4 begin_time=4 end_time=7 "$video" out/slowmo.avi | tail -n 3
    echo "out/slowmo.avi"
fi
# --- end tweenix ---
