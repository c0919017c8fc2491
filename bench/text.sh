#!/usr/bin/env bash
# What the header's and the font= labels' text costs: the steps timed inside
# one process (text_bench), the fonts' loading in a fresh process (what each
# child of a folder run pays), and whole 4x4 sheets with and without the band.
#   usage: bench/text.sh [BUILD_DIR]   (default build/release)
#   RUNS=N runs of each sheet (default 5; the median is shown)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
bin=$build/bin
source "$here/timed.sh"
need_tools
"$here/make-clips.sh" >/dev/null
cmake --build "$build" --target text_bench mosaicshot >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}

echo "### Inside one process (averages of 20 rounds)"
echo
"$bin/text_bench" sheet
echo

# Fresh processes, the fontconfig cache warm (as after the first run).
"$bin/text_bench" open >/dev/null
starts() {  # label mode
    local t0 t1
    t0=$(date +%s%N)
    for _ in $(seq 50); do "$bin/text_bench" "$2" >/dev/null; done
    t1=$(date +%s%N)
    printf "| %s | %.1f |\n" "$1" "$(echo "($t1 - $t0) / 50 / 1000000" | bc -l)"
}
echo "### A fresh process, 50 in a row (ms each)"
echo
echo "| process | ms |"
echo "|---|---|"
starts "starts and ends" none
starts "loads the fonts and lays out a line" open
echo

# Whole sheets: the median of $runs runs of each.
src=$here/clips/clip2m.mp4
name="$work/東京の夜 — été.mp4"
ln -s "$src" "$name"
median() {  # label command...
    local label=$1 rows=()
    shift
    for _ in $(seq "$runs"); do rows+=("$(timed "$label" "$@")"); done
    printf "%s\n" "${rows[@]}" | sort -t'|' -k3 -n | sed -n "$(((runs + 1) / 2))p"
}
echo "### 4x4 sheets 1920 wide of the 2-minute 1080p clip (median of $runs)"
echo
echo "| run | wall s | CPU s | peak MB |"
echo "|---|---|---|---|"
grid=(width=1920 cols=4 rows=4)
median "no header" "$bin/mosaicshot" "${grid[@]}" "$name" "$work/a.jpg"
median "header=1" "$bin/mosaicshot" "${grid[@]}" header=1 "$name" "$work/b.jpg"
median "header=1 font=\"DejaVu Serif\"" "$bin/mosaicshot" "${grid[@]}" header=1 "font=DejaVu Serif" \
    "$name" "$work/c.jpg"
