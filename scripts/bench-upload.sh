#!/usr/bin/env bash
# Benchmarks the pattern upload: KorvoIo::loadImage sends a 1920x1080 picture
# (6,220,800 bytes, 24,300 blocks) to the simulated generator over a
# pseudo-terminal, first unpaced (prints the time per block; target at most
# 2.5 ms, the 1 ms pause after each block included), then with the simulator
# pacing the line at 115200 baud, 10 bits a byte (prints the total time and
# its ratio to the wire-time limit of all request and answer bytes; target
# at least 0.95). The paced run takes about ten minutes.
#
#   scripts/bench-upload.sh [--windows-timer] [BLOCKS]   (default 24300; fewer for a quick look)
#
# --windows-timer has the Win32 stand-in time sleeps and waits as Windows does
# at its default 15.625 ms timer resolution (KORVO_WINDOWS_TIMER=1); the paced
# target is then at least 0.93.
#
# KORVO_BENCH_BUILD names the build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--windows-timer" ]; then
  export KORVO_WINDOWS_TIMER=1
  shift
fi
blocks=${1:-24300}
build=${KORVO_BENCH_BUILD:-build-bench}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-upload >/dev/null

"$build/bench/upload/bench-upload" --blocks "$blocks" | grep -v '^writing image data'
"$build/bench/upload/bench-upload" --blocks "$blocks" --pace 115200 | grep -v '^writing image data'
