#!/usr/bin/env bash
# Fuzzes the Intel HEX reader, the descriptor transport's line reader and
# tokenizer, and the clients' handling of device answers with libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer): builds the targets in
# build-fuzz/ and runs each one for SECONDS seconds (default 60), one after
# the other.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   scripts/fuzz.sh --record    records the seeds of real answers again
#
# Targets (all by default):
#   fuzz_hex_record      readHexRecord on a stream of lines
#   fuzz_hex_file        readHexFile on a whole file
#   fuzz_hex_image       readFirmwareImage on a whole file, against readHexFile
#   fuzz_line_reader     SIoUnix's line reader on bytes from a pipe
#   fuzz_tokenizer       nextToken and splitLine
#   fuzz_frame_response  the generator protocol (BrisaIo, KorvoIo) against
#                        answers from the input: register commands, console,
#                        block transfers
#   fuzz_boot_answers    the STM32 bootloader client (Stm32Bootload) against
#                        answers from the input: synchronisation, GET, GET ID,
#                        the acknowledgements of unprotect, erase, write,
#                        read and go
# The growing corpus stays in build-fuzz/corpus/TARGET, seeded from
# fuzz/corpus/hex (the HEX targets), fuzz/corpus-lines/ (the line targets)
# or fuzz/corpus/TARGET (answers the
# simulated generator really gave, recorded by --record). An input that
# crashes, leaks, hangs for 30 s or breaks a check of the target is saved in
# build-fuzz/findings/ and the script exits non-zero. Installs clang through
# scripts/setup.sh --fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

record=no
if [ "${1:-}" = "--record" ]; then
  record=yes
  shift
fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_hex_record fuzz_hex_file fuzz_hex_image fuzz_line_reader fuzz_tokenizer fuzz_frame_response fuzz_boot_answers)
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

scripts/setup.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKORVO_FUZZ=ON -DKORVO_NO_QT=ON -DKORVO_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ "$record" = yes ]; then
  cmake --build build-fuzz -j"$(nproc)" --target record_answers korvo-sim
  build-fuzz/fuzz/record_answers build-fuzz/sim/korvo-sim fuzz/corpus
  exit 0
fi

cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/findings
status=0
for target in "${targets[@]}"; do
  case "$target" in
    fuzz_hex_*) seeds=fuzz/corpus/hex; options=(-dict=fuzz/hex.dict) ;;
    # Lines of up to three times the line buffer, to reach the pieces.
    fuzz_line_reader) options=(-dict=fuzz/lines.dict -max_len=3200) seeds=fuzz/corpus-lines ;;
    fuzz_tokenizer) options=(-dict=fuzz/lines.dict) seeds=fuzz/corpus-lines ;;
    *) seeds=fuzz/corpus/${target#fuzz_}; options=() ;;
  esac
  mkdir -p "build-fuzz/corpus/$target"
  echo "fuzz.sh: running $target for $seconds s"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      "${options[@]}" -artifact_prefix="build-fuzz/findings/$target-" \
      "build-fuzz/corpus/$target" "$seeds"; then
    echo "fuzz.sh: $target found a problem; see build-fuzz/findings/" >&2
    status=1
  fi
done
exit $status
