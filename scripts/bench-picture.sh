#!/usr/bin/env bash
# Benchmarks the wizard's way from a chosen picture to its preview (the
# image/ functions the file page calls, see bench/picture): makes a
# 24-megapixel photo (6000 x 4000 JPEG, quality 90) and a 16000 x 16000 PNG
# of some tens of kilobytes that would take about a gigabyte decoded, then
# reads each RUNS times, one process a run, and prints the time and the
# process's peak memory of each run. For comparison, the photo is also read
# whole once, as the wizard did before it read large pictures scaled down.
# Targets: the photo ready in under 1.5 s with a peak under 400 MiB, the
# large PNG refused in under 0.2 s. About 10 s.
#
#   scripts/bench-picture.sh [RUNS]     (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${KORVO_BENCH_BUILD:-build-bench}

scripts/setup.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target bench-picture >/dev/null
bench="$build/bench/picture/bench-picture"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"
"$bench" photo "$work/photo.jpg"
"$bench" bomb "$work/bomb.png"

# The largest time and peak of the runs of one file, from the lines printed.
worst() {
  awk '{ for (i = 1; i < NF; ++i) { if ($(i + 1) == "ms,") t = $i + 0; if ($i == "memory") m = $(i + 1) + 0 }
         if (t > wt) wt = t; if (m > wm) wm = m }
       END { print wt, wm }'
}

photo_lines=""
bomb_lines=""
for _ in $(seq "$runs"); do
  photo_lines+=$("$bench" open "$work/photo.jpg")$'\n'
  bomb_lines+=$("$bench" open "$work/bomb.png" || true)$'\n'
done
printf '%s' "$photo_lines" "$bomb_lines"
"$bench" whole "$work/photo.jpg"

read -r photo_ms photo_mib <<<"$(printf '%s' "$photo_lines" | worst)"
read -r bomb_ms bomb_mib <<<"$(printf '%s' "$bomb_lines" | worst)"
grep -q "refused: " <<<"$bomb_lines" || { echo "the 16000 x 16000 PNG was not refused" >&2; exit 1; }
awk -v t="$photo_ms" -v m="$photo_mib" 'BEGIN {
  printf "24-megapixel JPEG: at most %d ms, peak at most %d MiB (target: under 1500 ms and 400 MiB): %s\n",
         t, m, t < 1500 && m < 400 ? "met" : "MISSED" }'
awk -v t="$bomb_ms" -v m="$bomb_mib" 'BEGIN {
  printf "16000 x 16000 PNG: refused in at most %d ms, peak at most %d MiB (target: under 200 ms): %s\n",
         t, m, t < 200 ? "met" : "MISSED" }'
