#!/usr/bin/env bash
# watch=1: how long after a file's last write its output appears, and the
# watching run's memory after many events.
#   usage: bench/watch.sh [BIN_DIR]   (default build/release/bin)
#   SETTLE="5 1" picks the settle times (default: the default and 1 s),
#   EVENTS=20000 the files made and deleted for the memory figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/staging"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 30 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 250 "$work/staging/clip.mp4"

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
now() { date +%s.%N; }
# Waits (60 s at most) for `file`; prints the seconds since `since`.
arrival() {  # file since
    for _ in $(seq 6000); do
        if [[ -f $1 ]]; then echo "$(now) - $2" | bc; return; fi
        sleep 0.01
    done
    echo "never"
}

echo "uptime: $(uptime)"
for settle in ${SETTLE:-5 1}; do
    rm -rf "$work/out" "$work/in" && mkdir -p "$work/out" "$work/in"
    "$bin/mosaicshot" width=1280 cols=4 rows=4 watch=1 settle=$settle "$work/in" "$work/out" \
        2>"$work/err" &
    pid=$!
    sleep 1
    # Copied in place (written for a while), and moved in whole.
    cp "$work/staging/clip.mp4" "$work/in/copied$settle.mp4"
    echo "settle=$settle: copied in, output $(arrival "$work/out/copied$settle.jpg" "$(now)") s after the copy ended"
    cp "$work/staging/clip.mp4" "$work/staging/moved.mp4"
    t=$(now)
    mv "$work/staging/moved.mp4" "$work/in/moved$settle.mp4"
    echo "settle=$settle: moved in, output $(arrival "$work/out/moved$settle.jpg" "$t") s after the move"
    cp "$work/staging/clip.mp4" "$work/staging/old.mp4"
    touch -d '1 hour ago' "$work/staging/old.mp4"
    t=$(now)
    mv "$work/staging/old.mp4" "$work/in/old$settle.mp4"
    echo "settle=$settle: moved in, written an hour ago, output $(arrival "$work/out/old$settle.jpg" "$t") s after the move"
    kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done

events=${EVENTS:-20000}
rm -rf "$work/out" "$work/in" && mkdir -p "$work/out" "$work/in"
"$bin/mosaicshot" width=320 cols=2 rows=2 watch=1 settle=1 "$work/in" "$work/out" 2>"$work/err" &
pid=$!
sleep 2
before=$(rss "$pid")
# Files that come and go before they settle: one event each way, no output.
for ((i = 0; i < events; i += 500)); do
    for ((j = i; j < i + 500 && j < events; j++)); do : >"$work/in/f$j.mp4"; done
    for ((j = i; j < i + 500 && j < events; j++)); do rm "$work/in/f$j.mp4"; done
done
sleep 2
echo "memory: $before kB before, $(rss "$pid") kB after $events files made and deleted (3 events each)"
