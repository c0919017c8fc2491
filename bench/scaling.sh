#!/usr/bin/env bash
# Every workload at several core counts against its peer: each pair pinned to
# the same cores with taskset, run one after the other REPS times, medians
# quoted. Prints one table row per workload and count: our wall time, the
# peer's, the ratio (below 1: we are faster), our CPU time and peak memory.
#   usage: bench/scaling.sh [BIN_DIR]      (default build/release/bin)
#   COUNTS="2 4 8 all"   core counts (all: every core this script may use)
#   CPUS="10-14,0-9"     the cores to take them from, in order (default: all)
#   ONLY="sheet20 wall4" workloads (default: every one below)
#   REPS=3               pairs per count
# Workloads: sheet20 sheet4 grid fast scrub wall4 webp tween folder.
# The sources are made once into bench/clips (make-clips.sh, make-library.sh
# and below). Scrubbing is timed with fast=1, as bench/scrub.sh times it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/release/bin}")
source "$here/timed.sh"
need_tools
"$here/make-clips.sh" >/dev/null
clips=$here/clips
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The cores to pick from, one a line, in the order given.
expand() {
    local IFS=,
    for part in $1; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}
if [[ -n ${CPUS:-} ]]; then
    mapfile -t pool < <(expand "$CPUS")
else
    mapfile -t pool < <(taskset -pc $$ | sed 's/.*: //' | { read -r l; expand "$l"; })
fi
first() { local IFS=,; echo "${pool[*]:0:$1}"; }

# --- sources, made once -----------------------------------------------------
clip=$clips/clip2m.mp4
film=$clips/film41m.mp4
pan=$clips/tween-pan.mp4
if [[ ! -f $pan ]]; then
    # As bench/tween.sh pans: 60 px/s right and 20 px/s down, 1280x720 30 fps 10 s.
    ffmpeg -nostdin -loglevel error -y -loop 1 -framerate 30 -i "$clips/still.png" \
        -vf "crop=1280:720:x='t*60':y='t*20',format=yuv420p" \
        -t 10 -c:v libx264 -preset fast -crf 20 "$pan.tmp.mp4"
    mv "$pan.tmp.mp4" "$pan"
fi
pics=$clips/scaling-pictures
if [[ ! -f $pics/list.dat ]]; then
    # 30 pictures of 6 s of the clip, as bench/webp.sh takes them.
    mkdir -p "$pics"
    ffmpeg -nostdin -loglevel error -y -ss 20 -i "$clip" -vf fps=5,scale=640:-2 -frames:v 30 \
        -q:v 2 "$pics/%02d.jpg"
    ls "$pics"/*.jpg >"$pics/list.dat.tmp"
    mv "$pics/list.dat.tmp" "$pics/list.dat"
fi
lib=$clips/library
"$here/make-library.sh" "$lib"

# --- the workloads: ours_NAME and peer_NAME, each given the core count -------
frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$clip")

sheet_cell() {  # N: the cell size mosaicshot computes for 1920 wide (borders 1, spacing 10)
    cw=$(((1920 - 2 - 2 * $1 - ($1 + 1) * 10) / $1))
    ch=$((1080 * cw / 1920))
}
ours_sheet20() { "$bin/mosaicshot" width=1920 cols=20 rows=20 "$clip" "$work/o.png"; }
peer_sheet20() {
    sheet_cell 20
    local cells=400 F=$((frames / 400)) off=$((frames / 800))
    ffmpeg -nostdin -loglevel error -y -i "$clip" \
        -vf "select='lt(n\,$((cells * F)))*eq(mod(n\,$F)\,$off)',scale=$cw:$ch,tile=20x20" \
        -frames:v 1 -fps_mode vfr "$work/p.png"
}
ours_sheet4() { "$bin/mosaicshot" width=1920 cols=4 rows=4 "$clip" "$work/o.png"; }
peer_sheet4() {
    sheet_cell 4
    local F=$((frames / 16)) off=$((frames / 32))
    rm -f "$work"/c_*.png
    seq 0 15 | awk -v F="$F" -v off="$off" '{ printf "%d %.4f\n", $1, ($1 * F + off) / 25 }' |
        xargs -P "$1" -L 1 sh -c "ffmpeg -nostdin -loglevel error -y -ss \$2 -i '$clip' -frames:v 1 \
            -vf scale=$cw:$ch '$work/c_'\$(printf %04d \$1).png" _
    ffmpeg -nostdin -loglevel error -y -framerate 1 -i "$work/c_%04d.png" -vf tile=4x4 \
        -frames:v 1 "$work/p.png"
}
ours_grid() { "$bin/mosaicloop" width=1024 cols=4 rows=4 frames=10 "$clip" "$work/o.gif"; }
peer_grid() {
    local step=$((frames / 160))
    ffmpeg -nostdin -loglevel error -y -i "$clip" -filter_complex \
        "select='not(mod(n\,$step))',scale=241:135,tile=4x4:margin=12:padding=12,setpts=N/(2*TB),split[a][b];[a]palettegen[p];[b][p]paletteuse" \
        -frames:v 10 -r 2 -loop 0 "$work/p.gif"
}
ours_fast() { "$bin/mosaicshot" width=1920 cols=10 rows=10 fast=1 "$film" "$work/o.png"; }
peer_fast() { ffmpeg -nostdin -loglevel error -skip_frame nokey -i "$film" -f null -; }
ours_scrub() {
    rm -rf "$work/scrub" && mkdir -p "$work/scrub"
    "$bin/mosaicshot" width=3200 cols=10 rows=10 interval=10 fast=1 vtt=1 "$film" "$work/scrub/t.jpg"
}
peer_scrub() {
    rm -rf "$work/pscrub" && mkdir -p "$work/pscrub"
    ffmpeg -nostdin -loglevel error -y -skip_frame nokey -i "$film" \
        -vf "fps=1/10,scale=320:-2,tile=10x10" "$work/pscrub/tiles_%d.jpg"
}
ours_wall4() { "$bin/mosaicreel" width=1024 cols=4 rows=4 info_file=1 "$clip" "$work/w.mp4"; }
peer_wall4() {
    # The layout mosaicreel used, from its info file (made by the first run).
    [[ -f $work/w.mp4.info ]] || ours_wall4 >/dev/null 2>&1
    local -A info=()
    while IFS='=' read -r k v || [[ -n $k ]]; do info[$k]=${v%$'\r'}; done <"$work/w.mp4.info"
    local W=${info[WIDTH]} H=${info[HEIGHT]} dx=${info[DX]} dy=${info[DY]} n=16 g=4
    local F=$((frames / n)) left top args=() graph="" stack="" layout="" k
    IFS=, read -r -a left <<<"${info[LEFT]}"
    IFS=, read -r -a top <<<"${info[TOP]}"
    for ((k = 0; k < n; k++)); do
        args+=(-ss "$(awk -v f=$((k * F)) 'BEGIN { printf "%.6f", f / 25 }')" \
            -t "$(awk -v f="$F" 'BEGIN { printf "%.6f", f / 25 }')" -i "$clip")
        graph+="[$k:v]scale=$dx:$dy:flags=neighbor[c$k];"
        stack+="[c$k]"
        layout+="${layout:+|}${left[k % g]}_${top[k / g]}"
    done
    graph+="${stack}xstack=inputs=$n:layout=$layout:fill=0x6464ff,pad=$W:$H:color=0x6464ff[v]"
    ffmpeg -nostdin -y -loglevel error "${args[@]}" -filter_complex "$graph" -map "[v]" \
        -frames:v "$F" -c:v libx264 -pix_fmt yuv420p "$work/x.mp4"
}
ours_webp() { "$bin/loopforge" "$pics/list.dat" "$work/o.webp" 200; }
peer_webp() { "$bin/loopforge" "$pics/list.dat" "$work/o.gif" 200; }
ours_tween() { "$bin/tweenix" ratio=2 "$pan" "$work/t.avi"; }
peer_tween() { ffmpeg -nostdin -loglevel error -y -i "$pan" -vf "framerate=fps=60" -c:v mpeg4 "$work/f.avi"; }
ours_folder() {
    rm -rf "$work/folder"
    "$bin/mosaicshot" width=1280 cols=4 rows=4 "$lib" "$work/folder"
}
peer_folder() {
    rm -rf "$work/xargs"
    (cd "$lib" && find . -type f \( -name '*.mp4' -o -name '*.mov' -o -name '*.avi' -o -name '*.mkv' \
        -o -name '*.webm' \) | sort) | while read -r rel; do
        rel=${rel#./}
        echo "$lib/$rel $work/xargs/${rel%.*}.jpg"
    done | xargs -P "$(nproc)" -n 2 sh -c \
        'mkdir -p "$(dirname "$2")"; exec "'"$bin"'/mosaicshot" width=1280 cols=4 rows=4 "$1" "$2"' _
}

# --- measuring ----------------------------------------------------------------
# One run under /usr/bin/time on CORES: "wall cpu peak_mb".
one() {  # CORES FUNCTION COUNT
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" taskset -c "$1" bash -c \
        "$(declare -p bin clip film pan pics lib work frames); $(declare -f "$2" sheet_cell ours_wall4); $2 $3" \
        >/dev/null 2>"$work/err" || { tail -3 "$work/err" >&2; echo "0 0 0"; return; }
    awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peer_name() {
    case $1 in
        sheet20) echo "ffmpeg decode all, select, tile" ;;
        sheet4) echo "ffmpeg seek per cell (xargs -P cores)" ;;
        grid) echo "ffmpeg select, tile, palettegen" ;;
        fast) echo "ffmpeg -skip_frame nokey" ;;
        scrub) echo "ffmpeg -skip_frame nokey, fps, tile" ;;
        wall4) echo "ffmpeg xstack, libx264" ;;
        webp) echo "loopforge's GIF" ;;
        tween) echo "ffmpeg framerate=fps=60" ;;
        folder) echo "xargs -P nproc of single runs" ;;
    esac
}

reps=${REPS:-3}
echo "$(nproc) cores, cores used: ${pool[*]}; $(date -u '+%F %H:%M') UTC; load at start $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| workload | peer | cores | ours s | peer s | ratio | our CPU s | our peak MB | load |"
echo "|---|---|---|---|---|---|---|---|---|"
for w in ${ONLY:-sheet20 sheet4 grid fast scrub wall4 webp tween folder}; do
    for count in ${COUNTS:-2 4 8 all}; do
        [[ $count == all ]] && count=${#pool[@]}
        ((count <= ${#pool[@]})) || continue
        cores=$(first "$count")
        : >"$work/ours" && : >"$work/peer"
        for ((r = 0; r < reps; r++)); do
            one "$cores" "ours_$w" "$count" >>"$work/ours"
            one "$cores" "peer_$w" "$count" >>"$work/peer"
        done
        o=$(cut -d' ' -f1 "$work/ours" | median)
        p=$(cut -d' ' -f1 "$work/peer" | median)
        c=$(cut -d' ' -f2 "$work/ours" | median)
        m=$(cut -d' ' -f3 "$work/ours" | median)
        ratio=$(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.2f", (p > 0) ? o / p : 0 }')
        echo "| $w | $(peer_name "$w") | $count | $o | $p | $ratio | $c | $m | $(cut -d' ' -f1 /proc/loadavg) |"
    done
done
