#!/usr/bin/env bash
# Installs the Debian packages of the roles asked for (all three without one):
#   build   compiling the programs and making the Debian package
#   run     running them from a source build, and the demo's sample clip
#   test    what the tests use besides: browsers, a cluster, OCR, containers
# scripts/demo.sh asks for build and run, scripts/test.sh for all three.
# Safe to run again: it asks apt only for what is missing.
#   usage: scripts/deps.sh [--dry-run] [build] [run] [test]
# --dry-run installs nothing: it prints the packages apt would install
# ("Inst NAME ..." lines, from apt-get -s) and what npm would.
set -euo pipefail

# One array per role; a package named in two roles is asked for once.
build_packages=(
    cmake g++ make ninja-build lld pkg-config
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
    libopencv-video-dev
    libtbb-dev libgif-dev libgtest-dev libimagequant-dev libjpeg-dev libpng-dev
    libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
    # Colour conversion of HDR pictures (transfer functions, gamut, matrices).
    libzimg-dev
    # Deinterlacing through FFmpeg's own filters.
    libavfilter-dev
    # Animated WebP loops, and WebP pictures in a frame list.
    libwebp-dev
    # The header band's text (pangocairo, with cairo).
    libpango1.0-dev
    # The Debian package: CPack finds the programs with file and computes
    # their Depends with dpkg-shlibdeps.
    dpkg-dev file
)
run_packages=(
    # The font the header band draws with.
    fonts-dejavu-core
    # The demo makes its sample clip and loopforge's pictures with it.
    ffmpeg
)
test_packages=(
    # The tests make their clips with it.
    ffmpeg
    # The thumbnail track's test reads it with a browser's own WebVTT parser.
    chromium
    # The cluster recipe's test runs a one-node Slurm.
    slurm-wlm munge
    # Text in the pictures, read back by OCR in several scripts.
    tesseract-ocr tesseract-ocr-eng tesseract-ocr-jpn tesseract-ocr-chi-sim tesseract-ocr-rus
    tesseract-ocr-ara tesseract-ocr-hin fonts-noto-core fonts-noto-cjk
    # Real footage for a benchmark (OpenCV's sample videos).
    opencv-doc
    # The package's test: a fresh minimal Debian root, lintian on the .deb,
    # Pillow to decode the loops;
    # the image's test: podman (with runc: crun fails on some kernels'
    # cgroups); the Kubernetes manifest's test reads it as YAML.
    mmdebstrap lintian podman runc python3-yaml python3-pil
    # The watching service's test checks its unit with systemd-analyze.
    systemd
)

dry_run=0
roles=()
for arg in "$@"; do
    case $arg in
    --dry-run) dry_run=1 ;;
    build | run | test) roles+=("$arg") ;;
    *)
        echo "Unknown role: $arg (build, run, test)" >&2
        exit 2
        ;;
    esac
done
((${#roles[@]})) || roles=(build run test)

packages=()
npm_too=0
for role in "${roles[@]}"; do
    declare -n list="${role}_packages"
    packages+=("${list[@]}")
    [[ $role == test ]] && npm_too=1
done

missing=()
for p in "${packages[@]}"; do
    [[ " ${missing[*]-} " == *" $p "* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

need_root() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages: $* (run as root to install them)" >&2
        exit 1
    fi
}
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
    ((updated)) || apt-get update -qq
    updated=1
}

if ((${#missing[@]})); then
    need_root "${missing[*]}"
    apt_update
    if ((dry_run)); then
        apt-get install -s --no-install-recommends "${missing[@]}" | grep '^Inst ' || true
    else
        echo "Installing: ${missing[*]}"
        apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
fi

((npm_too)) || exit 0
# The scrubbing previews' test serves a site with Node to Shaka Player, which
# reads their HLS and DASH image tracks; Shaka comes from the npm registry.
# A Node installed otherwise (with its own npm) is taken as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    need_root nodejs npm
    apt_update
    if ((dry_run)); then
        apt-get install -s --no-install-recommends nodejs npm | grep '^Inst ' || true
        echo "npm: shaka-player"
        exit 0
    fi
    echo "Installing: nodejs npm"
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if [[ ! -f $(npm root -g)/shaka-player/dist/shaka-player.compiled.js ]]; then
    need_root shaka-player
    if ((dry_run)); then
        echo "npm: shaka-player"
        exit 0
    fi
    echo "Installing: shaka-player (npm)"
    npm install -g --no-audit --no-fund shaka-player@5 >/dev/null
fi
