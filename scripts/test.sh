#!/usr/bin/env bash
# Builds everything, runs every test, then does it again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh build run test
jobs=$(nproc)

# Videos that test suites make once and share, for both builds.
export MOSAIC_TEST_INPUTS="$root/build/test-inputs"
rm -rf "$MOSAIC_TEST_INPUTS"

# Ninja keeps both cores busy where make waits between folders; a build
# folder made earlier with another generator keeps its own.
generator() { [[ -f $1/CMakeCache.txt ]] || echo "-GNinja"; }

echo "== Release build"
cmake -S . -B build/release $(generator build/release) -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"

# The sanitizer build compiles beside the release tests, at low priority:
# the tests leave part of the cores idle while they wait on Chromium, ffmpeg
# and Slurm.
echo "== Release tests (the sanitizer build compiles meanwhile: build/asan-build.log)"
# -O1 with line tables: what the sanitizers' reports need, at half the build time of -O2 -g.
# The end-to-end drivers only run the programs: the release build's run the
# sanitized programs.
cmake -S . -B build/asan $(generator build/asan) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSAIC_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DMOSAIC_DRIVERS_FROM="$root/build/release/bin" >/dev/null
nice -n 10 cmake --build build/asan -j "$jobs" >build/asan-build.log 2>&1 &
asan_build=$!
trap 'kill "$asan_build" 2>/dev/null || true' EXIT
tests_passed=0
ctest --test-dir build/release --output-on-failure --timeout 300 -j "$jobs" && tests_passed=1
if ! wait "$asan_build"; then
    cat build/asan-build.log
    echo "The sanitizer build failed (above)" >&2
    exit 1
fi
((tests_passed)) || exit 1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests"
# The decoders' own libraries are not instrumented; leak reports from them are noise.
# The browser comparisons run our code only as the other colour, track and
# WebP tests do, and spend their time in Chromium and Shaka Player, which the
# sanitizers do not look into. The Slurm recipe's folder runs are the library
# tests' own; its time is Slurm's polling. The address sanitizer's shadow
# memory cannot live under the memory-limit test's address-space limit. The
# package and the image are the release build's.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure --timeout 300 -j "$jobs" \
    -E 'ColoursInABrowser|^ThumbnailTrack$|^ScrubbingPreviews$|WebpInABrowser|SlurmRecipe|NotEnoughMemoryIsOneLine|^package\.'
