#!/usr/bin/env bash
# Benchmarks the Intel HEX reader: makes a 1 MiB firmware image of random
# bytes at 0x08000000, turns it into a HEX file of 16-byte records with
# srec_cat (about 2.9 MB of text), then times readHexFile on that file beside
# srec_cat converting the same file back to binary. Prints the best and the
# median of RUNS runs of each (default 10) and the ratio of the best times;
# the target is at most one fifth of srec_cat's time.
#
#   scripts/bench-hexread.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}

scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench-hexread >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 /dev/urandom > "$work/image.bin"
srec_cat "$work/image.bin" -binary -offset 0x08000000 -o "$work/image.hex" -intel -Output_Block_Size 16
echo "HEX file: $(stat -c %s "$work/image.hex") bytes of text for a 1048576-byte image at 0x08000000"

ours=$(build-bench/bench/hexread/bench-hexread "$work/image.hex" "$runs" | tail -n 1)
echo "$ours"

times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  srec_cat "$work/image.hex" -intel -offset - 0x08000000 -o "$work/out.bin" -binary
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
done
cmp -s "$work/image.bin" "$work/out.bin" || { echo "srec_cat gave a different image" >&2; exit 1; }
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
srec_best=${sorted[0]}
srec_median=${sorted[$(( runs / 2 ))]}
awk -v b="$srec_best" -v m="$srec_median" -v n="$runs" \
  'BEGIN { printf "srec_cat:    best %.2f ms, median %.2f ms over %d runs (whole program, start-up included)\n", b / 1000, m / 1000, n }'

ours_best=$(sed -n 's/.*best \([0-9.]*\) ms.*/\1/p' <<<"$ours")
awk -v ours="$ours_best" -v srec="$srec_best" 'BEGIN {
  ratio = ours / (srec / 1000)
  printf "readHexFile takes %.3f of srec_cat'"'"'s time (target: at most 0.200): %s\n", ratio, ratio <= 0.2 ? "met" : "MISSED"
}'
