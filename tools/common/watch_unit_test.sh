#!/bin/bash
# The systemd unit of watch=1: systemd's own checker reads it without a word,
# and its command line, expanded as systemd expands it from an instance's
# configuration file, watches a folder whose name holds a space, makes a clip
# moved in, and ends on SIGTERM with no temporary file left.
# Usage: watch_unit_test.sh UNIT MOSAICSHOT
set -euo pipefail
unit=$1 shot=$2
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The unit as installed, with the program where this build has it.
mkdir "$work/units"
sed "s#/usr/bin/mosaicshot#$shot#" "$unit" >"$work/units/mosaicshot-watch@films.service"
systemd-analyze verify --man=no "$work/units/mosaicshot-watch@films.service" >"$work/verify" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"

# An instance's configuration, as the unit's head shows it.
mkdir -p "$work/My Films" "$work/staging"
cat >"$work/films.conf" <<CONF
INPUT=$work/My Films
OUTPUT=$work/My Films
OPTIONS=settle=0.2 jellyfin=1 interval=1 fast=1 width=320 cols=2 rows=2
CONF
# EnvironmentFile=: KEY=VALUE, the value the rest of the line.
declare -A env
while IFS= read -r line; do env[${line%%=*}]=${line#*=}; done <"$work/films.conf"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = '/usr/bin/mosaicshot watch=1 $OPTIONS ${INPUT} ${OUTPUT}' ] ||
    fail "the command line is not the one this test expands: $exec_start"
# $OPTIONS splits into words, ${INPUT} and ${OUTPUT} stay one word each.
read -r -a options <<<"${env[OPTIONS]}"
"$shot" watch=1 "${options[@]}" "${env[INPUT]}" "${env[OUTPUT]}" 2>"$work/err" &
pid=$!

ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=25 -t 3 -c:v libx264 -pix_fmt yuv420p \
    "$work/staging/e1.mp4"
mv "$work/staging/e1.mp4" "$work/My Films/e1.mp4"
for _ in $(seq 600); do
    grep -q 'e1.mp4: made' "$work/err" && break
    kill -0 "$pid" 2>/dev/null || fail "the run ended: $(cat "$work/err")"
    sleep 0.1
done
grep -q 'e1.mp4: made' "$work/err" || fail "not made within 60 s: $(cat "$work/err")"
[ -f "$work/My Films/e1.trickplay/160 - 2x2/0.jpg" ] || fail "no tile: $(find "$work")"

# KillMode=mixed: SIGTERM to the program alone.
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq $((128 + 15)) ] || fail "ended with $status, not by SIGTERM"
if find "$work/My Films" -name '.*' | grep -q .; then fail "temporary files left: $(find "$work")"; fi
echo "ok"
