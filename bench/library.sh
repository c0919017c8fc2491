#!/usr/bin/env bash
# Times a folder run of a grid tool against the two ways a user would do it
# without one: a shell loop of single-file runs, and xargs -P 2 of them. Then
# a second folder run, with everything up to date.
#   usage: bench/library.sh [BIN_DIR]   (default build/release/bin)
#   TOOLS="mosaicshot mosaicreel" picks the tools (default mosaicshot),
#   JOBS="1 2 3" adds folder runs with jobs= set (default none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
source "$here/timed.sh"
need_tools
lib=$here/clips/library
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/make-library.sh" "$lib"
videos=$(find "$lib" -type f \( -name '*.mp4' -o -name '*.mov' -o -name '*.avi' -o -name '*.mkv' -o -name '*.webm' \) | wc -l)
others=$(find "$lib" -type f | wc -l)
echo "$videos clips and $((others - videos)) other files in $lib ($(du -sh "$lib" | cut -f1))"
echo

echo "| tool | run | wall s | CPU s | peak MB (largest process) |"
echo "|---|---|---|---|---|"
for tool in ${TOOLS:-mosaicshot}; do
    case $tool in
        mosaicshot) opts=(width=1280 cols=4 rows=4) ext=jpg ;;
        mosaicreel) opts=(width=640 cols=3 rows=3) ext=mp4 ;;
        mosaicloop) opts=(width=480 cols=3 rows=3 frames=6) ext=gif ;;
    esac
    # Source and output of every clip, for the loops.
    (cd "$lib" && find . -type f \( -name '*.mp4' -o -name '*.mov' -o -name '*.avi' -o -name '*.mkv' -o -name '*.webm' \) | sort) |
        while read -r rel; do
            rel=${rel#./}
            echo "$lib/$rel $work/OUT/${rel%.*}.$ext"
        done >"$work/list"
    cat >"$work/loop.sh" <<LOOP
while read -r src out; do
    mkdir -p "\$(dirname "\$out")"
    "$bin/$tool" ${opts[*]} "\$src" "\$out"
done <"$work/list"
LOOP
    cat >"$work/xargs.sh" <<XARGS
xargs -P 2 -n 2 sh -c 'mkdir -p "\$(dirname "\$2")"; exec "$bin/$tool" ${opts[*]} "\$1" "\$2"' _ <"$work/list"
XARGS
    rm -rf "$work/OUT"
    timed "$tool | shell loop, one file at a time" bash "$work/loop.sh"
    rm -rf "$work/OUT"
    timed "$tool | xargs -P 2" bash "$work/xargs.sh"
    rm -rf "$work/folder"
    timed "$tool | folder run" "$bin/$tool" "${opts[@]}" "$lib" "$work/folder"
    timed "$tool | folder run again, all up to date" "$bin/$tool" "${opts[@]}" "$lib" "$work/folder"
    for j in ${JOBS:-}; do
        rm -rf "$work/folder"
        timed "$tool | folder run, jobs=$j" "$bin/$tool" "${opts[@]}" jobs=$j "$lib" "$work/folder"
    done
done
