#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Safe to run again: it asks apt only for what is missing.
set -euo pipefail

packages=(
    cmake g++ make ninja-build lld pkg-config
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev libopencv-video-dev
    libtbb-dev libgif-dev libgtest-dev libimagequant-dev libjpeg-dev libpng-dev
    libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
    # Colour conversion of HDR pictures (transfer functions, gamut, matrices).
    libzimg-dev
    # Deinterlacing through FFmpeg's own filters.
    libavfilter-dev
    # Animated WebP loops, and WebP pictures in a frame list.
    libwebp-dev
    ffmpeg
    # The thumbnail track's test reads it with a browser's own WebVTT parser.
    chromium
    # The cluster recipe's test runs a one-node Slurm.
    slurm-wlm munge
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The scrubbing previews' test serves a site with Node to Shaka Player, which
# reads their HLS and DASH image tracks; Shaka comes from the npm registry.
# A Node installed otherwise (with its own npm) is taken as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages: nodejs npm (run as root to install them)" >&2
        exit 1
    fi
    echo "Installing: nodejs npm"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if [[ ! -f $(npm root -g)/shaka-player/dist/shaka-player.compiled.js ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing npm package: shaka-player (run as root to install it)" >&2
        exit 1
    fi
    echo "Installing: shaka-player (npm)"
    npm install -g --no-audit --no-fund shaka-player@5 >/dev/null
fi
