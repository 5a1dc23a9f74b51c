#!/usr/bin/env bash
# Benchmarks how soon a run ends once its USB serial adapter is pulled: the
# simulated generator's cable is pulled (korvo-sim's SIGUSR1 hangs its
# terminal up) in the middle of a firmware run's erase, of its flash write
# and of a pattern run's picture upload, ROUNDS times each, and the time from
# the pull to the run's end is printed (median and worst; target: at most 1 s).
#
#   scripts/bench-unplug.sh [ROUNDS]   (default 3; about 15 s a round)
#
# KORVO_BENCH_BUILD names the build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORVO_BENCH_BUILD:-build-bench}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-adapter >/dev/null
exec "$build/bench/adapter/bench-adapter" unplug --rounds "${1:-3}"
