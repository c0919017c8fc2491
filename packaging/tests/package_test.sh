#!/usr/bin/env bash
# The Debian package, installed as a user would: apt-get install of the .deb
# into a fresh minimal bookworm root, so that apt resolves its Depends and
# nothing else is there. In it, each of the five programs runs on a clip
# made there, and every output must decode; `man -w` finds the five manual
# pages, the completion completes keys and files, the doc folder holds
# copyright and changelog, and `dpkg --purge` leaves none of the package's
# files behind. Needs root, mmdebstrap's tarball (scripts/minbase.sh) and
# Debian's packages; anything missing is a failure.
#   usage: package_test.sh DEB_OR_FOLDER MINBASE.tar SOURCE_TREE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/root.sh"
deb=$(the_deb "$1")
tarball=$2
tree=$3
[[ $(id -u) -eq 0 ]] || fail "a fresh root is made and entered as root"

work=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
new_root "$tarball" "$root"

# The version names the commit it was built from.
version=$(dpkg-deb -f "$deb" Version)
commit=$(git -C "$tree" rev-parse --short=8 HEAD)
[[ $version == *".g$commit"* ]] ||
    fail "version $version does not name commit $commit (a commit since the build was configured?)"

cp "$deb" "$root/tmp/"
in_root "$root" apt-get update -qq || fail "apt-get update failed in the fresh root"
installed "$root" >"$work/before"
in_root "$root" apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 ||
    fail "apt-get install of the package failed: $(tail -5 "$work/install.log")"
installed "$root" >"$work/after"
comm -13 "$work/before" "$work/after" |
    awk '{ n++; kib += $2 } END { printf "installed closure: %d packages, %.0f MB\n", n, kib / 1024 }'

# The five programs, side by side in /usr/bin, before anything else is
# installed: their Depends must be enough.
mkdir -p "$root/tmp/work"
cp "$here/make_clip.sh" "$root/tmp/"
in_root "$root" bash -euc '
    cd /tmp/work
    bash /tmp/make_clip.sh 160 120 50 clip.y4m
    mosaicshot width=320 cols=2 rows=2 clip.y4m sheet.jpg
    mosaicshot width=320 cols=2 rows=2 clip.y4m sheet.png
    # Other formats go through the OpenCV codec module, loaded only for them and
    # only recommended: without it the failure names its package.
    if mosaicshot width=320 cols=2 rows=2 clip.y4m sheet.bmp 2>bmp.err; then exit 1; fi
    grep -q "need libopencv-imgcodecs406 installed" bmp.err || { cat bmp.err; exit 1; }
    mosaicreel width=320 cols=2 rows=2 clip.y4m wall.mp4
    mosaicloop width=320 cols=2 rows=2 frames=3 delay=200 clip.y4m loop.gif >loop.out
    mosaicloop width=320 cols=2 rows=2 frames=3 delay=200 clip.y4m loop.webp
    printf "%s\n" sheet.jpg sheet.png >pictures.dat
    loopforge pictures.dat forged.gif 300
    tweenix ratio=2 clip.y4m slow.avi >tweenix.out
' >"$work/run.log" 2>&1 || fail "a program failed in the fresh root: $(tail -5 "$work/run.log")"
# The Recommends, then the format that needs them.
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == libopencv-imgcodecs406 ]] || fail "Recommends: $recommends"
in_root "$root" apt-get install -y -qq --no-install-recommends "$recommends" >"$work/rec.log" 2>&1 ||
    fail "$recommends did not install: $(tail -3 "$work/rec.log")"
in_root "$root" bash -euc 'cd /tmp/work && mosaicshot width=320 cols=2 rows=2 clip.y4m sheet.bmp' \
    >>"$work/run.log" 2>&1 || fail "no BMP sheet with $recommends: $(tail -5 "$work/run.log")"
grep -qE '^"(/usr/bin/)?loopforge" ' "$root/tmp/work/loop.out" ||
    fail "mosaicloop did not run loopforge: $(cat "$root/tmp/work/loop.out")"
outputs=()
for f in sheet.jpg sheet.png sheet.bmp wall.mp4 loop.gif loop.webp forged.gif slow.avi; do
    outputs+=("$root/tmp/work/$f")
done
/usr/bin/python3 "$here/decodes.py" "${outputs[@]}" || fail "an output made in the fresh root does not decode"

# Manual pages, as man finds them.
in_root "$root" apt-get install -y -qq --no-install-recommends man-db >"$work/man.log" 2>&1 ||
    fail "man-db did not install: $(tail -3 "$work/man.log")"
for p in mosaicshot mosaicreel mosaicloop loopforge tweenix; do
    page=$(in_root "$root" man -w "$p") || fail "man -w $p finds no page"
    [[ $page == /usr/share/man/man1/$p.1.gz ]] || fail "man -w $p gives $page"
done

# Completion: keys by their start, files after a slash, and every key the
# program's own usage text names (a page that lacks one would not offer it).
mkdir -p "$root/tmp/empty"
complete_word() {  # PROGRAM WORD: the completions in an empty folder, one a line
    in_root "$root" bash -c 'cd /tmp/empty; source /usr/share/bash-completion/completions/$1
        COMP_WORDS=("$1" "$2"); COMP_CWORD=1; _mosaic_tools_$1 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}"' _ "$1" "$2"
}
cases=(
    "mosaicshot|shad|shadow_color= shadow_label_color= shadow_size="
    "mosaicloop|del|delay="
    "loopforge|l|lossless="
    "tweenix|/tmp/work/sl|/tmp/work/slow.avi"
    "mosaicreel|/tmp/work/clip|/tmp/work/clip.y4m"
)
for c in "${cases[@]}"; do
    IFS='|' read -r program word want <<<"$c"
    got=$(complete_word "$program" "$word" | sort | xargs)
    [[ $got == "$want" ]] || fail "completing '$word' for $program gives '$got', not '$want'"
done
for p in mosaicshot mosaicreel mosaicloop tweenix; do
    offered=" $(complete_word "$p" "" | xargs) "
    for key in $(in_root "$root" "$p" 2>&1 | grep -o '\[[a-z_]*=\]' | tr -d '[]'); do
        [[ $offered == *" $key "* ]] || fail "the completion of $p does not offer $key"
    done
done

doc=$root/usr/share/doc/mosaic-tools
grep -q '^License: GPL-3.0-or-later' "$doc/copyright" || fail "no GPL-3.0-or-later in $doc/copyright"
zcat "$doc/changelog.gz" | head -1 | grep -qF "mosaic-tools ($version)" ||
    fail "the changelog's first entry is not $version"

# Purged, nothing of the package stays: no file, and no folder left empty.
in_root "$root" dpkg-query -L mosaic-tools >"$work/files"
in_root "$root" dpkg --purge mosaic-tools >/dev/null || fail "dpkg --purge failed"
while read -r path; do
    [[ -n $path && $path != /. ]] || continue
    if [[ -d $root$path && ! -L $root$path ]]; then
        [[ -n $(ls -A "$root$path") ]] || fail "dpkg --purge left the empty folder $path"
    elif [[ -e $root$path || -L $root$path ]]; then
        fail "dpkg --purge left $path"
    fi
done <"$work/files"
echo "package $version: installed by apt in a fresh root, five programs run, purged clean"
