#!/usr/bin/env bash
# Slow motion on real footage: every second frame of a clip is removed, the
# rest doubled back by each method, and the frames made are scored against the
# removed ones (bench/tween_score.cpp: PSNR over BGR, SSIM on luma).
#   usage: bench/flow.sh [CLIP...]   (default: the clips below)
#   env:   CORES=10-13  cores to pin every run to (taskset -c); default all
#          TWEENIX=...  binary to time (default: built into build/bench-tween)
#          BUILD=...    a build folder that holds tweenix and tween_score already
#          METHODS="..."  which to run, of: tweenix flow framerate minterpolate (default all;
#                       minterpolate takes minutes)
# Clips: vtest.avi and Megamind.avi from Debian's opencv-doc (people walking
# past a still camera, 768x576 10 fps; an animated film, 720x528 23.976 fps)
# and box.mp4 from its HTML tutorials (a hand turning a box, 640x480 29.97 fps);
# and bench/tween.sh's 720p pan, if made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timed.sh"
need_tools

data=/usr/share/doc/opencv-doc
if [[ ! -f $data/examples/data/vtest.avi ]]; then
    apt-get install -y -qq --no-install-recommends opencv-doc >/dev/null 2>&1 ||
        { apt-get update -qq && apt-get install -y -qq --no-install-recommends opencv-doc >/dev/null; }
fi
clips=$root/bench/clips
out=$root/bench/results/flow
mkdir -p "$clips" "$out"
[[ -f $clips/box.mp4 ]] || zcat "$data/opencv4/html/box.mp4.gz" >"$clips/box.mp4"

build=${BUILD:-$root/build/bench-tween}
if [[ -z ${BUILD:-} ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF \
        "-DMOSAIC_SKIP_TOOLS=mosaicshot;mosaicreel;mosaicloop;loopforge" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target tweenix tween_score >/dev/null
fi
tweenix=${TWEENIX:-$build/bin/tweenix}
pin=()
[[ -n ${CORES:-} ]] && pin=(taskset -c "$CORES")

if (($#)); then
    list=("$@")
else
    list=("$data/examples/data/vtest.avi" "$data/examples/data/Megamind.avi" "$clips/box.mp4")
    # bench/tween.sh's 720p pan over a photograph, when it has been made.
    [[ -f $clips/tween-pan.mp4 ]] && list+=("$clips/tween-pan.mp4")
fi

methods=" ${METHODS:-tweenix flow framerate minterpolate} "
want() { [[ $methods == *" $1 "* ]]; }

# One method: its command is timed, its output brought to the source's 4:2:0
# like the others, then scored.
method() {  # label clip-name pairs reference command...
    local label=$1 name=$2 pairs=$3 ref=$4
    shift 4
    local result=$out/$name-${label// /_}.mkv row score
    row=$(timed "$label" "${pin[@]}" "$@")
    ffmpeg -nostdin -loglevel error -y -i "$result.raw.mkv" -pix_fmt yuv420p -c:v ffv1 "$result"
    score=$("$build/bin/tween_score" "$ref" "$result" "$pairs")
    echo "$row $score" | awk -v clip="$name" '{
        n = split($0, f, "|"); split(f[n], s, " ")
        printf "| %s | %s | %.2f | %.4f | %s | %s |\n", clip, f[2], s[2], s[4], f[3], f[4] }'
}

echo "cores: ${CORES:-all} ($(nproc) online), load: $(uptime | sed 's/.*load average: //')"
echo
echo "| clip | method | PSNR dB | SSIM | wall s | CPU s |"
echo "|---|---|---|---|---|---|"
for clip in "${list[@]}"; do
    name=$(basename "${clip%.*}")
    rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$clip")
    half=$out/$name-half.mkv
    # Frames 0, 2, 4, ... at half the rate, losslessly.
    ffmpeg -nostdin -loglevel error -y -i "$clip" -an \
        -vf "select='not(mod(n\,2))',setpts=N*2/($rate)/TB" -r "($rate)/2" -c:v ffv1 "$half"
    kept=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of csv=p=0 "$half")
    # minterpolate leaves out the last pair's in-between frame: it is not scored.
    pairs=$((kept - 2))
    r=$out/$name
    want tweenix && method "tweenix" "$name" $pairs "$clip" \
        "$tweenix" ratio=2 fourcc=FFV1 "fps=$(awk "BEGIN{print $rate}")" "$half" "$r-tweenix.mkv.raw.mkv"
    want flow && method "tweenix flow=1" "$name" $pairs "$clip" \
        "$tweenix" ratio=2 flow=1 fourcc=FFV1 "fps=$(awk "BEGIN{print $rate}")" "$half" "$r-tweenix_flow=1.mkv.raw.mkv"
    want framerate && method "framerate" "$name" $pairs "$clip" \
        ffmpeg -nostdin -loglevel error -y -i "$half" -vf "framerate=fps=$rate" -c:v ffv1 "$r-framerate.mkv.raw.mkv"
    want minterpolate && method "minterpolate" "$name" $pairs "$clip" \
        ffmpeg -nostdin -loglevel error -y -i "$half" -vf "minterpolate=fps=$rate:mi_mode=mci" \
        -c:v ffv1 "$r-minterpolate.mkv.raw.mkv"
done
