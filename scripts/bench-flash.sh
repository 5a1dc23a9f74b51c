#!/usr/bin/env bash
# Benchmarks the verified firmware update: ours (the bootloader sequence the
# firmware run makes: sync, GET, GET ID, the flash-size register, an erase of
# only the pages or sectors the image covers, one command each, the write,
# the read-back, GO)
# against stm32flash -b 115200 -m 8n1 -w FILE -v -g 0x08000000 (8n1 since a
# pseudo-terminal cannot keep parity), each on a fresh simulated generator
# switched to its STM32 bootloader, paced at 115200 baud with 11 bits a
# byte, with the simulator's own erase times. Two cases, each image random
# bytes behind a vector table made into a HEX file at 0x08000000 (srec_cat):
# 128 KiB on the F1 part (korvo-sim --boot-part=f1) and 256 KiB on the F4
# part (--boot-part=f4).
#
# Both clients are timed from their first synchronisation byte to GO's
# acknowledgement: not our switch of the generator nor our 2 s wait for a
# quiet line before synchronising, not stm32flash's start-up (a small
# library loaded into it with LD_PRELOAD notes when it first writes 0x7F and
# when it last reads from the line; its whole run is printed too). Prints
# each case's times, ours phase by phase, what the simulator erased for
# each, and the ratio ours / stm32flash (target: at most 1.01); for the F4
# case also the moonshot, ours divided by the line time of the write and the
# read-back (commands, addresses, data and acknowledgements at 11 bits a
# byte) plus the simulator's erase time for the sectors the image covers
# (target: at most 1.05). Takes about three minutes, plus the first build.
#
#   scripts/bench-flash.sh [--windows-timer] [--latency]
#
# --windows-timer has the Win32 stand-in under our client time sleeps and
# waits as Windows does at its default 15.625 ms timer resolution
# (KORVO_WINDOWS_TIMER=1); the target of the ratios to stm32flash is then at
# most 1.05 (the moonshot's stays 1.05).
#
# --latency instead times our flash write (WRITE MEMORY of 32 KiB, paced at
# 115200 baud) behind the simulator's model of a USB serial adapter
# (korvo-sim --latency-ms): without it, with FTDI's default 16 ms latency
# timer (the driver's low-latency mode off) and with 1 ms (on), each as a
# ratio to the time without the model (target with low latency on: at most
# 1.05). About twenty seconds.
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
if [ $# -gt 0 ]; then
  echo "usage: scripts/bench-flash.sh [--windows-timer] [--latency]" >&2
  exit 2
fi
build=${BUILD_DIR:-build-bench}
if [ -n "$latency" ]; then
  scripts/setup.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target bench-adapter >/dev/null
  exec "$build/bench/adapter/bench-adapter" flash --kib 32
fi

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench-flash bench-flash-stamp korvo-sim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# image NAME SIZE: NAME.hex, SIZE random bytes at 0x08000000 behind a vector
# table the client's checks accept and either simulated part starts: the
# stack at 0x20005000 (the end of the F1's 20 KiB of SRAM), the reset address
# 0x08000009 (Thumb).
image() {
  head -c "$2" /dev/urandom > "$work/$1.bin"
  printf '\x00\x50\x00\x20\x09\x00\x00\x08' | dd of="$work/$1.bin" conv=notrunc status=none
  srec_cat "$work/$1.bin" -binary -offset 0x08000000 -o "$work/$1.hex" -intel
}
image f1-128k 131072
image f4-256k 262144

"$build/bench/flash/bench-flash" "$build/sim/korvo-sim" "$(command -v stm32flash)" \
  "$build/bench/flash/libbench-flash-stamp.so" 115200 f1:"$work/f1-128k.hex" f4:"$work/f4-256k.hex"
