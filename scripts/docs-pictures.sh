#!/usr/bin/env bash
# Makes the README's pictures of best_frame=, header= (with font= and header_format=), vtt=,
# interval=, scene_cut= and WebP loops from the demo clip (scripts/demo.sh makes it) into
# docs/. Headless Chromium draws what a browser shows of the thumbnail track, and the
# captions of the scene_cut strip.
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

# --- header=1: the facts; a file named in Japanese; a template with font= labels ---
"$bin/mosaicshot" width=800 cols=4 rows=3 header=1 "$video" docs/header.jpg
ln -s "$video" "$work/東京の夜 — été.mp4"
"$bin/mosaicshot" width=640 cols=3 rows=2 header=1 font_size=16 "$work/東京の夜 — été.mp4" \
    docs/header-japanese.jpg
"$bin/mosaicshot" width=640 cols=3 rows=2 header=1 "font=DejaVu Serif:bold" font_size=18 \
    "header_format={name}  {duration}|{width}x{height}  {video_codec}  {fps} fps" \
    label_place=5 "$video" docs/header-font.jpg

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

# --- interval=: Shaka Player's thumbnail over a seek bar, from a DASH site ---
# The site as a packager makes it, with the image track added as the README
# says, served on 127.0.0.1 (Shaka reads over HTTP). Shaka's own UI is not
# used: it fetches fonts and scripts from the Internet, and headless Chromium
# draws nothing while it waits for them. The thumbnail and its place on the
# sheet are what Shaka's getThumbnails() gives.
site=$work/site
mkdir -p "$site"
ffmpeg -nostdin -loglevel error -y -i "$video" -vf scale=640:360 -c:v libx264 -preset fast \
    -crf 20 -g 50 "$site/clip.mp4"
"$bin/mosaicshot" width=800 cols=5 rows=4 interval=1 dash=1 "$site/clip.mp4" "$site/thumbs.jpg"
ffmpeg -nostdin -loglevel error -y -i "$site/clip.mp4" -c copy -f dash -seg_duration 4 \
    "$site/manifest.mpd"
awk 'NR == FNR { if (/<AdaptationSet/) keep = 1; if (keep) set = set $0 "\n"
                 if (/<\/AdaptationSet>/) keep = 0; next }
     /<\/Period>/ { printf "%s", set } { print }' "$site/thumbs.jpg.mpd" "$site/manifest.mpd" \
    >"$site/site.mpd"
cp "$(npm root -g)/shaka-player/dist/shaka-player.compiled.js" "$site/"
cat >"$site/shot.html" <<'PAGE'
<!doctype html>
<html><body style="margin:0;background:#202020;font:14px sans-serif;color:#eee">
<div style="position:relative;width:640px;height:360px;margin:10px">
  <video id="picture" muted src="clip.mp4" style="width:640px;height:360px;display:block"></video>
  <div id="thumb" style="position:absolute;border:2px solid #fff;box-shadow:0 0 6px #000;display:none"></div>
  <div id="time" style="position:absolute;display:none;text-shadow:0 0 3px #000"></div>
  <div style="position:absolute;left:16px;right:16px;bottom:14px;height:6px;background:rgba(255,255,255,.35)">
    <div id="played" style="height:6px;background:#fff"></div>
    <div id="knob" style="position:absolute;top:-4px;width:14px;height:14px;border-radius:7px;background:#fff"></div>
  </div>
</div>
<video id="shaka" muted style="display:none"></video>
<script src="shaka-player.compiled.js"></script>
<script>
(async () => {
  const at = 4, hover = 11.5;  // playing at 0:04, the pointer over 0:11
  const picture = document.getElementById('picture');
  await new Promise(done => { picture.onloadeddata = done; });
  picture.currentTime = at;
  await new Promise(done => { picture.onseeked = done; });
  const player = new shaka.Player();
  await player.attach(document.getElementById('shaka'));
  await player.load('site.mpd');
  const duration = player.seekRange().end;
  const th = await player.getThumbnails(player.getImageTracks()[0].id, hover);
  const bar = 640 - 32, x = 16 + bar * hover / duration;
  document.getElementById('played').style.width = (bar * at / duration) + 'px';
  document.getElementById('knob').style.left = (bar * at / duration - 7) + 'px';
  Object.assign(document.getElementById('thumb').style, {
    display: 'block', width: th.width + 'px', height: th.height + 'px',
    left: (x - th.width / 2 - 2) + 'px', bottom: '34px',
    background: `url(${th.uris[0]}) -${th.positionX}px -${th.positionY}px`});
  const label = document.getElementById('time'), s = Math.floor(th.startTime);
  label.textContent = Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  Object.assign(label.style, {display: 'block', left: (x - 14) + 'px',
                              bottom: (34 + th.height + 8) + 'px'});
})();
</script>
</body></html>
PAGE
cat >"$work/serve.js" <<'SERVER'
const http = require('http'), fs = require('fs'), path = require('path');
const root = path.resolve(process.argv[2]);
const types = {'.html': 'text/html', '.js': 'text/javascript', '.jpg': 'image/jpeg',
  '.mpd': 'application/dash+xml', '.m4s': 'video/iso.segment', '.mp4': 'video/mp4'};
const server = http.createServer((req, res) => {
  const file = path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  fs.readFile(file, (err, data) => {
    if (err || !file.startsWith(root)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
    res.end(data);
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(process.argv[3], String(server.address().port)));
SERVER
node "$work/serve.js" "$site" "$work/port" &
server=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$work/profile-shaka" \
    --hide-scrollbars --virtual-time-budget=15000 --window-size=660,380 \
    --screenshot="$work/shaka.png" "http://127.0.0.1:$(cat "$work/port")/shot.html" 2>/dev/null
kill "$server"
ffmpeg -nostdin -loglevel error -y -i "$work/shaka.png" -q:v 3 docs/scrub.jpg
ls -l docs/header.jpg docs/header-japanese.jpg docs/header-font.jpg docs/vtt.png docs/scene_cut.png docs/first-loop-webp.png docs/scrub.jpg
