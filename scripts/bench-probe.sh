#!/usr/bin/env bash
# Benchmarks the probe of a silent port: KorvoIo::probe(3) against the
# simulated generator with --fault silent takes three attempts of five
# 250 ms waits, 3750 ms nominal. Runs it RUNS times as it is and RUNS times
# with the Win32 stand-in's Windows timer model on, and prints each time;
# the target is every run within 10 % of the nominal time. About 25 s.
#
#   scripts/bench-probe.sh [RUNS]     (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${KORVO_BENCH_BUILD:-build-bench}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-probe >/dev/null

"$build/bench/probe/bench-probe" "$runs"
