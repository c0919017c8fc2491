#!/usr/bin/env bash
# Scrubbing previews of the 41-minute film: mosaicshot interval= with every
# track against the recipe media servers use (ffmpeg decoding only the
# keyframes into 10x10 sheets of 320-px tiles), taken in turn RUNS times;
# medians of the wall time and their ratio. Then the 2-s interval: times,
# and how many thumbnails repeat the picture of the one before.
#   usage: bench/scrub.sh [BIN_DIR]   (default build/release/bin)
#   RUNS=5
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
[[ -f $here/clips/film41m.mp4 ]] || "$here/make-clips.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
film=$here/clips/film41m.mp4
runs=${RUNS:-5}

wall() {  # COMMAND... (a shell function too) -> wall seconds on stdout
    local TIMEFORMAT=%R
    { time "$@" >/dev/null 2>&1; } 2>&1
}
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ours() {  # INTERVAL OUT [KEY=VALUE...]
    local every=$1 out=$2
    shift 2
    "$bin/mosaicshot" width=3200 cols=10 rows=10 interval="$every" vtt=1 hls=1 dash=1 bif=1 \
        "$@" "$film" "$out" 2>/dev/null
}
recipe() {  # INTERVAL DIR
    ffmpeg -nostdin -loglevel error -y -skip_frame nokey -i "$film" \
        -vf "fps=1/$1,scale=320:-2,tile=10x10" "$2/tiles_%d.jpg"
}

compare() {  # INTERVAL [KEY=VALUE...]
    local every=$1
    shift
    local a=() b=()
    mkdir -p "$work/o" "$work/f"
    for _ in $(seq "$runs"); do
        a+=("$(wall ours "$every" "$work/o/t.jpg" "$@")")
        b+=("$(wall recipe "$every" "$work/f")")
    done
    local ma mb
    ma=$(printf '%s\n' "${a[@]}" | median)
    mb=$(printf '%s\n' "${b[@]}" | median)
    echo "| interval=$every${*:+ $*} (every track) | ${a[*]} | $ma | $(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.2f", a / b }') |"
    echo "| ffmpeg -skip_frame nokey, fps=1/$every | ${b[*]} | $mb | 1 |"
}

echo "| run | wall s, each run | median s | ratio to the recipe |"
echo "|---|---|---|---|"
compare 10 fast=1
compare 2 fast=1
compare 2

# Repeats: thumbnails whose picture is the one before's, from the pictures
# themselves (the BIF's JPEGs, the recipe's frames before tiling).
echo
echo "| 2-s interval | thumbnails | repeat the one before | pictures decoded |"
echo "|---|---|---|---|"
repeats_bif() {  # BIF -> "count repeats"
    python3 - "$1" <<'EOF'
import hashlib, struct, sys
d = open(sys.argv[1], 'rb').read()
n = struct.unpack_from('<I', d, 12)[0]
ix = [struct.unpack_from('<II', d, 64 + 8 * k) for k in range(n + 1)]
h = [hashlib.sha1(d[ix[k][1]:ix[k + 1][1]]).digest() for k in range(n)]
print(n, sum(h[k] == h[k - 1] for k in range(1, n)))
EOF
}
for key in fast=1 fast=0; do
    decoded=$("$bin/mosaicshot_counted" width=3200 cols=10 rows=10 interval=2 bif=1 $key \
        "$film" "$work/o/c.jpg" 2>&1 >/dev/null | sed -n 's/^pictures decoded: //p')
    read -r n r < <(repeats_bif "$work/o/c.jpg.bif")
    echo "| mosaicshot $key | $n | $r | $decoded |"
done
read -r n r < <(ffmpeg -nostdin -loglevel error -skip_frame nokey -i "$film" \
    -vf "fps=1/2,scale=320:-2" -f framemd5 - | grep -v '^#' |
    awk -F, '{ h = $NF; n++; if (h == last) r++; last = h } END { print n, r + 0 }')
echo "| ffmpeg -skip_frame nokey, fps=1/2 | $n | $r | 246 keyframes |"
