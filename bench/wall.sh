#!/usr/bin/env bash
# Times mosaicreel on a long 1080p clip against two references and prints a
# Markdown table (wall, CPU, peak memory):
#   reel    mosaicreel width=1024 cols=G rows=G CLIP OUT.mp4 (H.264, x264 defaults)
#   xstack  ffmpeg making the same wall: one input per cell with its own -ss/-t,
#           scaled (nearest neighbour) and placed with xstack, padded to the
#           same size, same codec and settings
#   floor   ffmpeg decoding the whole clip to nothing, plus ffmpeg encoding the
#           same number of frames of that size (the grid video itself, from raw)
#
#   usage: bench/wall.sh [CLIP]        (default bench/clips/clip20m.mp4)
#   env:   GRIDS="4 10"   grid sides to time
#          ONLY=reel      time mosaicreel alone
#          RUNS=N         time mosaicreel and xstack N times each, in turn
#                         (the machine's speed drifts; pairs compare fairly)
#          MOSAICREEL=... binary to time (default: built into build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clip=$(realpath "${1:-$root/bench/clips/clip20m.mp4}")
grids=${GRIDS:-4 10}
only=${ONLY:-}
runs=${RUNS:-1}
width=1024

need() { command -v "$1" >/dev/null || { apt-get update -qq && apt-get install -y -qq "$2" >/dev/null; }; }
need ffmpeg ffmpeg
[[ -x /usr/bin/time ]] || { apt-get update -qq && apt-get install -y -qq time >/dev/null; }
[[ -f $clip ]] || { echo "No clip $clip (make it with bench/make-clips.sh)" >&2; exit 1; }

reel=${MOSAICREEL:-}
if [[ -z $reel ]]; then
    cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF \
        "-DMOSAIC_SKIP_TOOLS=mosaicshot;mosaicloop;loopforge;tweenix" >/dev/null
    cmake --build "$root/build/bench" -j "$(nproc)" --target mosaicreel >/dev/null
    reel=$root/build/bench/bin/mosaicreel
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time; prints "wall cpu peak_MB load", the
# last being the 1-minute load average when it ends (other work on the machine).
timed() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        return 1
    }
    awk -v load="$(cut -d' ' -f1 /proc/loadavg)" \
        '{printf "%.1f %.1f %.0f %s", $1, $2 + $3, $4 / 1024, load}' "$work/time"
}

frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$clip")
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$clip")
echo "Clip: $clip ($frames frames at $rate fps), $(nproc) cores, $(date -u +%F)"
echo
echo "| grid | run | wall s | CPU s | peak MB | load |"
echo "|---|---|---|---|---|---|"

floor_decode=""
for g in $grids; do
    out=$work/wall_$g.mp4
    n=$((g * g))
    F=$((frames / n))
    seconds() { awk -v f="$1" -v r="$rate" 'BEGIN { split(r, q, "/"); printf "%.6f", f * q[2] / q[1] }'; }
    for ((run = 1; run <= runs; run++)); do
        read -r w c m l <<<"$(timed "$reel" width=$width cols="$g" rows="$g" info_file=1 "$clip" "$out")"
        echo "| ${g}x$g | mosaicreel | $w | $c | $m | $l |"
        [[ $only == reel ]] && continue

        # The layout mosaicreel used, from its info file.
        declare -A info=()
        while IFS='=' read -r k v || [[ -n $k ]]; do info[$k]=${v%$'\r'}; done <"$out.info"
        W=${info[WIDTH]} H=${info[HEIGHT]} dx=${info[DX]} dy=${info[DY]}
        IFS=, read -r -a left <<<"${info[LEFT]}"
        IFS=, read -r -a top <<<"${info[TOP]}"

        args=() graph="" stack="" layout=""
        for ((k = 0; k < n; k++)); do
            args+=(-ss "$(seconds $((k * F)))" -t "$(seconds "$F")" -i "$clip")
            graph+="[$k:v]scale=$dx:$dy:flags=neighbor[c$k];"
            stack+="[c$k]"
            layout+="${layout:+|}${left[k % g]}_${top[k / g]}"
        done
        graph+="${stack}xstack=inputs=$n:layout=$layout:fill=0x6464ff,pad=$W:$H:color=0x6464ff[v]"
        read -r w c m l <<<"$(timed ffmpeg -nostdin -y -loglevel error "${args[@]}" \
            -filter_complex "$graph" -map "[v]" -frames:v "$F" -c:v libx264 -pix_fmt yuv420p \
            "$work/xstack_$g.mp4")"
        echo "| ${g}x$g | ffmpeg xstack | $w | $c | $m | $l |"
    done
    [[ $only == reel ]] && continue

    if [[ -z $floor_decode ]]; then
        floor_decode=$(timed ffmpeg -nostdin -loglevel error -i "$clip" -f null -)
    fi
    ffmpeg -nostdin -y -loglevel error -i "$out" -f rawvideo -pix_fmt yuv420p "$work/raw.yuv"
    read -r ew ec em el <<<"$(timed ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt yuv420p \
        -s "${W}x$H" -r "$rate" -i "$work/raw.yuv" -c:v libx264 "$work/floor_$g.mp4")"
    rm -f "$work/raw.yuv"
    read -r dw dc dm dl <<<"$floor_decode"
    echo "| ${g}x$g | floor: decode all | $dw | $dc | $dm | $dl |"
    echo "| ${g}x$g | floor: encode $F frames ${W}x$H | $ew | $ec | $em | $el |"
    echo "| ${g}x$g | floor: sum | $(awk -v a="$dw" -v b="$ew" 'BEGIN{print a + b}') |" \
        "$(awk -v a="$dc" -v b="$ec" 'BEGIN{print a + b}') | | |"
done
