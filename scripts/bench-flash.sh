#!/usr/bin/env bash
# Benchmarks the firmware write: makes a 256 KiB firmware image of random
# bytes at 0x08000000 as a HEX file (srec_cat), then flashes it into the
# simulated generator's STM32 bootloader paced at 115200 baud (11 bits a byte,
# as at 8E1), each time on a fresh simulator: with our client (openPort, get,
# getId, eraseAll, writeMemory, verifyMemory, go, as the firmware page runs
# it), with stm32flash (-w FILE -g 0x08000000) and with stm32flash verifying
# (-w FILE -v -g 0x08000000), at -b 115200 -m 8n1 since a pseudo-terminal
# cannot keep parity. Prints the times, the write-phase throughput of ours and
# of stm32flash's plain write in bytes per second and their ratio (target: at
# least 1), and the ratio of the verified updates' times (target: at most 1).
# The simulator runs its STM32F4 part. Takes about three minutes.
#
#   scripts/bench-flash.sh [SIZE_BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-262144}
build=${BUILD_DIR:-build-bench}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-flash korvo-sim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$size" /dev/urandom > "$work/image.bin"
# A vector table the client's checks accept and the simulated part starts:
# the stack at 0x20005000, the reset address 0x08000009 (Thumb).
printf '\x00\x50\x00\x20\x09\x00\x00\x08' | dd of="$work/image.bin" conv=notrunc status=none
srec_cat "$work/image.bin" -binary -offset 0x08000000 -o "$work/image.hex" -intel

"$build/bench/flash/bench-flash" "$build/sim/korvo-sim" "$(command -v stm32flash)" "$work/image.hex" 115200
