#!/usr/bin/env bash
# Builds everything, runs every test, then does it again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh
jobs=$(nproc)

echo "== Release build and tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --timeout 300 -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
# -O1 with line tables: what the sanitizers' reports need, at half the build time of -O2 -g.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSAIC_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build/asan -j "$jobs"
# The decoders' own libraries are not instrumented; leak reports from them are noise.
# The browser comparisons run our code only as the other colour, track and
# WebP tests do, and spend their time in Chromium and Shaka Player, which the
# sanitizers do not look into. The Slurm recipe's folder runs are the library
# tests' own; its time is Slurm's polling. The address sanitizer's shadow
# memory cannot live under the memory-limit test's address-space limit.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure --timeout 300 -j "$jobs" \
    -E 'ColoursInABrowser|ThumbnailTrack\.ABrowserReads|ScrubbingPreviews\.ShakaPlayer|WebpInABrowser|SlurmRecipe|NotEnoughMemoryIsOneLine'
