#!/usr/bin/env bash
# A clip of W x H noise, FRAMES frames at 25 fps, as YUV4MPEG2: made with
# nothing but bash and head, in a root where no video tool is installed.
#   usage: make_clip.sh W H FRAMES OUT.y4m
w=$1 h=$2 n=$3 out=$4
{
    printf 'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n' "$w" "$h"
    for ((i = 0; i < n; i++)); do
        printf 'FRAME\n'
        head -c $((w * h * 3 / 2)) /dev/urandom
    done
} >"$out"
