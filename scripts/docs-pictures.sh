#!/usr/bin/env bash
# Makes the README's pictures of best_frame=, header=, vtt=, scene_cut= and WebP loops from the demo
# clip (scripts/demo.sh makes it) into docs/. Headless Chromium draws what a
# browser shows of the thumbnail track, and the captions of the scene_cut strip.
#   usage: [MOSAIC_BIN=build/release/bin] scripts/docs-pictures.sh [VIDEO]
#   (default VIDEO: out/sample.mp4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
video=$(realpath "${1:-out/sample.mp4}")
if [[ ! -f $video ]]; then
    echo "No $video: run scripts/demo.sh first, or name a video" >&2
    exit 1
fi

# MOSAIC_BIN: a folder with the programs already built (else they are built here).
bin=${MOSAIC_BIN:-}
if [[ -z $bin ]]; then
    cmake -S . -B build/docs -DCMAKE_BUILD_TYPE=Release -DMOSAIC_TESTS=OFF >/dev/null
    cmake --build build/docs -j "$(nproc)" --target mosaicshot tweenix mosaicloop loopforge >/dev/null
    bin=$root/build/docs/bin
fi
bin=$(realpath "$bin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shoot() {  # page.html picture.png width height
    chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$work/profile" --allow-file-access-from-files \
        --hide-scrollbars --virtual-time-budget=10000 --window-size="$3,$4" \
        --screenshot="$2" "file://$1" 2>/dev/null
}

# --- best_frame=5: the sample with a dip to black, or a blur, where each cell's own frame is ---
ffmpeg -nostdin -loglevel error -y -i "$video" -vf \
    "drawbox=c=black:t=fill:enable='between(mod(t,8/3),0.5,0.85)',gblur=sigma=40:enable='between(mod(t,8/3),4/3+0.5,4/3+0.85)'" \
    -c:v libx264 -preset fast -crf 20 "$work/dips.mp4"
"$bin/mosaicshot" width=640 cols=4 rows=3 "$work/dips.mp4" "$work/plain.png"
"$bin/mosaicshot" width=640 cols=4 rows=3 best_frame=5 "$work/dips.mp4" "$work/best.png"
ffmpeg -nostdin -loglevel error -y -i "$work/plain.png" -i "$work/best.png" \
    -filter_complex "[0:v]pad=iw+16:ih:0:0:white[a];[a][1:v]hstack" -q:v 4 docs/best_frame.jpg

# --- header=1 ---
"$bin/mosaicshot" width=800 cols=4 rows=3 header=1 "$video" docs/header.jpg

# --- vtt=1: the previews a player shows at four moments while scrubbing ---
"$bin/mosaicshot" width=800 cols=4 rows=3 vtt=1 "$video" "$work/sheet.jpg"
cat >"$work/vtt.html" <<'EOF'
<!doctype html>
<html><body style="margin:0;background:#202020;font:14px sans-serif;color:#eee">
<video muted style="display:none"><track id="t" kind="metadata" src="sheet.jpg.vtt" default></video>
<div id="row" style="position:relative;height:190px;margin:10px 20px"></div>
<div style="position:relative;height:6px;margin:0 20px;background:#666">
  <div id="bar" style="position:absolute;height:6px;background:#e33;width:0"></div></div>
<script>
const t = document.getElementById('t');
t.track.mode = 'hidden';
t.addEventListener('load', () => {
  const cues = [...t.track.cues];
  const end = cues[cues.length - 1].endTime;
  const row = document.getElementById('row');
  const span = row.clientWidth;
  for (const at of [2, 6, 10, 14]) {
    const cue = cues.find(c => c.startTime <= at && at < c.endTime);
    const url = new URL(cue.text, t.src);
    const [x, y, w, h] = url.hash.slice(6).split(',').map(Number);
    const left = Math.min(Math.max(at / end * span - w / 2, 0), span - w);
    row.insertAdjacentHTML('beforeend',
      `<div style="position:absolute;left:${left}px;top:20px;text-align:center">
         <div style="width:${w}px;height:${h}px;border:2px solid #fff;background:url('${url.origin + url.pathname}') -${x}px -${y}px"></div>
         <div style="margin-top:6px">${new Date(at * 1000).toISOString().substr(14, 5)}</div>
         <div style="margin:4px auto 0;width:2px;height:22px;background:#e33"></div></div>`);
  }
  document.getElementById('bar').style.width = (14 / end * 100) + '%';
});
</script></body></html>
EOF
shoot "$work/vtt.html" docs/vtt.png 840 226

# --- scene_cut=: a hard cut between two stretches of the clip, 3 times slower ---
ffmpeg -nostdin -loglevel error -y -i "$video" -filter_complex \
    "[0:v]trim=2:3,setpts=PTS-STARTPTS[a];[0:v]trim=11:12,setpts=PTS-STARTPTS[b];[a][b]concat=n=2:v=1,scale=640:360" \
    -c:v libx264 -preset fast -crf 18 "$work/cut.mp4"
"$bin/tweenix" ratio=3 fourcc=FFV1 "$work/cut.mp4" "$work/plain.avi" >/dev/null
"$bin/tweenix" ratio=3 fourcc=FFV1 scene_cut=60 "$work/cut.mp4" "$work/cut.avi" | grep SceneCut
# Source frame 24 is the last of the first stretch: output frames 72 to 75.
for run in plain cut; do
    for n in 72 73 74 75; do
        ffmpeg -nostdin -loglevel error -y -i "$work/$run.avi" -vf "select=eq(n\,$n),scale=240:-1" \
            -frames:v 1 "$work/$run-$n.png"
    done
done
cat >"$work/cut.html" <<'EOF'
<!doctype html>
<html><body style="margin:0;padding:8px 12px;background:#fff;font:13px sans-serif">
<table style="border-spacing:6px 4px">
<tr><td></td><td>source frame 24</td><td>in-between 1/3</td><td>in-between 2/3</td><td>source frame 25</td></tr>
<tr><td>ratio=3</td><td><img src="plain-72.png"></td><td><img src="plain-73.png"></td><td><img src="plain-74.png"></td><td><img src="plain-75.png"></td></tr>
<tr><td>ratio=3<br>scene_cut=60</td><td><img src="cut-72.png"></td><td><img src="cut-73.png"></td><td><img src="cut-74.png"></td><td><img src="cut-75.png"></td></tr>
</table></body></html>
EOF
shoot "$work/cut.html" docs/scene_cut.png 1100 340
# --- WebP loops: the first frame of the demo's loop as a WebP, as Chromium decodes it ---
"$bin/mosaicloop" width=400 cols=3 rows=2 frames=6 delay=300 "$video" "$work/loop.webp" >/dev/null
python3 bench/chromium_eval.py "file://$root/scripts/first-frame.html#$work/loop.webp" |
    base64 -d >docs/first-loop-webp.png
ls -l docs/header.jpg docs/vtt.png docs/scene_cut.png docs/first-loop-webp.png
