#!/usr/bin/env bash
# Benchmarks a pattern upload over a network port: KorvoIo::loadImage sends
# BLOCKS 256-byte blocks, unpaced, to the simulated generator once over its
# pseudo-terminal (the COM-port transport) and once through Debian's ser2net
# bridging that terminal to a loopback TCP port (the network-port transport),
# each on a fresh simulator. Prints both times and their ratio; target: the
# bridge takes at most 1.5 times as long. Runs with ser2net's default
# settings, then with its character delay switched off. Then, through
# ser2net's RFC 2217 accepter (character delay off, port
# rfc2217://127.0.0.1:PORT): the firmware write (WRITE MEMORY of 64 KiB to the
# simulator's bootloader paced at 115200 baud, 8E1 set over RFC 2217) and the
# same picture upload, each against the direct pseudo-terminal; target: at
# most 1.1 times the direct time.
#
#   scripts/bench-network.sh [BLOCKS]     (default 24300, a 1920 x 1080 picture)
#
# KORVO_BENCH_BUILD names the build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
blocks=${1:-24300}
build=${KORVO_BENCH_BUILD:-build-bench}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-network >/dev/null

"$build/bench/network/bench-network" --blocks "$blocks" | grep -v '^writing image data'
"$build/bench/network/bench-network" --blocks "$blocks" --ser2net-option "chardelay: false" |
  grep -v '^writing image data'
# (The bootloader client's own lines are left out.)
"$build/bench/network/bench-network" --rfc2217 --blocks "$blocks" | grep -E '^(firmware write|picture upload)'
