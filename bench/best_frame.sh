#!/usr/bin/env bash
# Times mosaicshot's sheets with best_frame=N against the same sheets without
# it, the two in turn, RUNS times each.
#   usage: bench/best_frame.sh [BIN_DIR]   (default build/release/bin)
#   N=5 the candidates, RUNS=3, CASES="clip2m:4 clip20m:10" clip:grid pairs
#   (default clip2m:4 clip2m:10 clip20m:3 clip20m:4 clip20m:10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
"$here/make-clips.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
for c in ${CASES:-clip2m:4 clip2m:10 clip20m:3 clip20m:4 clip20m:10}; do
    clip=${c%%:*} n=${c##*:}
    src=$here/clips/$clip.mp4
    for _ in $(seq "${RUNS:-3}"); do
        timed "$clip ${n}x$n plain" "$bin/mosaicshot" width=1920 cols=$n rows=$n "$src" "$work/p.png"
        timed "$clip ${n}x$n best_frame=${N:-5}" "$bin/mosaicshot" width=1920 cols=$n rows=$n \
            best_frame="${N:-5}" "$src" "$work/b.png"
    done
done
