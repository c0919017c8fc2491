#!/usr/bin/env bash
# Times a 4x4 sheet of a 1080p HDR10 clip against the same sheet of its SDR
# twin: the same HEVC 10-bit stream with BT.709 tags written into it, so that
# both decode alike and only the tone mapping differs. Runs alternate, A then
# B, and the medians are printed with their ratio.
#   usage: bench/hdr.sh [BIN_DIR] [CLIP_DIR]
#   (defaults build/release/bin and bench/clips; the HDR clips are made there
#   from clip2m.mp4 on first use). RUNS=N sets the runs of each (default 7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
dir=${2:-$here/clips}
source "$here/timed.sh"
need_tools
"$here/make-clips.sh" "$dir" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

hdr=$dir/hdr10.mp4 twin=$dir/hdr10-sdr-twin.mp4
if [[ ! -f $hdr ]]; then
    # The first minute as PQ BT.2020 (white at 400 cd/m²), mastering display
    # and content light level in the stream.
    ffmpeg -nostdin -loglevel error -y -i "$dir/clip2m.mp4" -t 60 -vf \
        "zscale=tin=bt709:min=bt709:pin=bt709:rin=limited:t=smpte2084:p=bt2020:m=bt2020nc:r=limited:npl=400,format=yuv420p10le" \
        -c:v libx265 -preset ultrafast -x265-params \
        "log-level=error:keyint=250:min-keyint=250:bframes=3:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400" \
        -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "$hdr.tmp.mp4"
    mv "$hdr.tmp.mp4" "$hdr"
fi
if [[ ! -f $twin ]]; then
    ffmpeg -nostdin -loglevel error -y -i "$hdr" -c copy -bsf:v \
        hevc_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1 \
        "$twin.tmp.mp4"
    mv "$twin.tmp.mp4" "$twin"
fi

echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
rows=()
for ((i = 0; i < ${RUNS:-7}; i++)); do
    rows+=("$(timed "SDR twin" "$bin/mosaicshot" width=1920 cols=4 rows=4 "$twin" "$work/sdr.png")")
    rows+=("$(timed "HDR10 tone-mapped" "$bin/mosaicshot" width=1920 cols=4 rows=4 "$hdr" "$work/hdr.png")")
done
printf '%s\n' "${rows[@]}"
printf '%s\n' "${rows[@]}" | awk -F'|' '
    { gsub(/ /, "", $2); t[$2] = t[$2] " " $3; c[$2] = c[$2] " " $4 }
    function median(s,   a, n, i, j, x) {
        n = split(s, a, " ")
        for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] + 0 > x + 0; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
        s = median(t["SDRtwin"]); h = median(t["HDR10tone-mapped"])
        cs = median(c["SDRtwin"]); ch = median(c["HDR10tone-mapped"])
        printf "\nmedian wall: SDR twin %.2f s, HDR10 %.2f s, ratio %.2f\n", s, h, h / s
        printf "median CPU:  SDR twin %.2f s, HDR10 %.2f s, ratio %.2f\n", cs, ch, ch / cs
    }'
