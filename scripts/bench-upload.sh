#!/usr/bin/env bash
# Benchmarks the pattern upload: KorvoIo::loadImage sends a 1920x1080 picture
# (6,220,800 bytes, 24,300 blocks) to the simulated generator over a
# pseudo-terminal, first unpaced (prints the time per block; target at most
# 2.5 ms, the 1 ms pause after each block included), then with the simulator
# pacing the line at 115200 baud, 10 bits a byte (prints the total time and
# its ratio to the wire-time limit of all request and answer bytes; target
# at least 0.95). The paced run takes about ten minutes.
#
#   scripts/bench-upload.sh [--windows-timer] [--latency] [BLOCKS]   (default 24300; fewer for a quick look)
#
# --windows-timer has the Win32 stand-in time sleeps and waits as Windows does
# at its default 15.625 ms timer resolution (KORVO_WINDOWS_TIMER=1); the paced
# target is then at least 0.93.
#
# --latency instead runs the paced upload behind the simulator's model of a
# USB serial adapter (korvo-sim --latency-ms): without it, with FTDI's default
# 16 ms latency timer (the driver's low-latency mode off) and with 1 ms (on),
# each as a ratio to the wire-time limit (target with low latency on: at
# least 0.93). BLOCKS defaults to 2000 then (about four minutes).
#
# KORVO_BENCH_BUILD names the build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--windows-timer" ]; then
  export KORVO_WINDOWS_TIMER=1
  shift
fi
latency=
if [ "${1:-}" = "--latency" ]; then
  latency=1
  shift
fi
build=${KORVO_BENCH_BUILD:-build-bench}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
if [ -n "$latency" ]; then
  cmake --build "$build" -j"$(nproc)" --target bench-adapter >/dev/null
  "$build/bench/adapter/bench-adapter" upload --blocks "${1:-2000}"
  exit
fi
blocks=${1:-24300}
cmake --build "$build" -j"$(nproc)" --target bench-upload >/dev/null

"$build/bench/upload/bench-upload" --blocks "$blocks" | grep -v '^writing image data'
"$build/bench/upload/bench-upload" --blocks "$blocks" --pace 115200 | grep -v '^writing image data'
