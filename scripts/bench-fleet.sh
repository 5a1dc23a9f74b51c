#!/usr/bin/env bash
# Benchmarks korvo-cli on several generators at once: each a simulated
# generator of its own, paced at 115200 baud (10 bits a byte for the
# generator, 11 for its bootloader), against the same command on one.
#   - a verified firmware update of 128 KiB (random bytes behind a vector
#     table, a HEX file at 0x08000000) on 8 generators (target: at most 1.10
#     of the time on one; moonshot 1.03)
#   - a pattern upload (a raw 1920 x 1080 picture) to 4 generators (target:
#     at most 1.05 of one)
# Prints each command's wall time, korvo-cli's CPU time per running
# generator and its peak memory (the picture is held once, not per port).
# The pattern case takes about ten minutes a run at 115200 baud, twenty in
# all; --pattern-pace BAUD runs it faster for a quick look.
#
#   scripts/bench-fleet.sh [--firmware-only] [--pattern-pace BAUD]
set -euo pipefail
cd "$(dirname "$0")/.."
firmware_only=
pattern_pace=115200
while [ $# -gt 0 ]; do
  case "$1" in
  --firmware-only) firmware_only=1 ;;
  --pattern-pace) pattern_pace=$2; shift ;;
  *) echo "usage: scripts/bench-fleet.sh [--firmware-only] [--pattern-pace BAUD]" >&2; exit 2 ;;
  esac
  shift
done
build=${BUILD_DIR:-build-bench}
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-fleet korvo-sim korvo-cli >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The log file korvo-cli appends to goes to the scratch folder.
export XDG_DATA_HOME=$work/data
head -c 131072 /dev/urandom > "$work/fw.bin"
printf '\x00\x50\x00\x20\x09\x00\x00\x08' | dd of="$work/fw.bin" conv=notrunc status=none
srec_cat "$work/fw.bin" -binary -offset 0x08000000 -o "$work/fw.hex" -intel
head -c 6220800 /dev/urandom > "$work/picture.bin"

"$build/bench/fleet/bench-fleet" --pace 115200 --generators 8 firmware "$work/fw.hex"
if [ -z "$firmware_only" ]; then
  "$build/bench/fleet/bench-fleet" --pace "$pattern_pace" --generators 4 pattern "$work/picture.bin"
fi
