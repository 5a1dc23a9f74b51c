#!/usr/bin/env bash
# Fuzzes the Intel HEX reader and the descriptor transport's line reader and
# tokenizer with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer): builds the targets in build-fuzz/ and runs each
# one for SECONDS seconds (default 60), one after the other.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Targets: fuzz_hex_record (readHexRecord on a stream of lines),
# fuzz_hex_file (readHexFile on a whole file), fuzz_line_reader (SIoUnix's
# line reader on bytes from a pipe) and fuzz_tokenizer (nextToken and
# splitLine); all by default. The growing corpus stays in
# build-fuzz/corpus/TARGET, seeded from fuzz/corpus/ (HEX files) or
# fuzz/corpus-lines/ (text lines). An input that crashes, leaks or hangs is
# saved in build-fuzz/findings/ and the script exits non-zero. Installs clang
# through scripts/setup.sh --fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_hex_record fuzz_hex_file fuzz_line_reader fuzz_tokenizer)
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

scripts/setup.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKORVO_FUZZ=ON -DKORVO_NO_QT=ON -DKORVO_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/findings
status=0
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  case "$target" in
    fuzz_hex_*) options=(-dict=fuzz/hex.dict) seeds=fuzz/corpus ;;
    # Lines of up to three times the line buffer, to reach the pieces.
    fuzz_line_reader) options=(-dict=fuzz/lines.dict -max_len=3200) seeds=fuzz/corpus-lines ;;
    *) options=(-dict=fuzz/lines.dict) seeds=fuzz/corpus-lines ;;
  esac
  echo "fuzz.sh: running $target for $seconds s"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      "${options[@]}" -artifact_prefix="build-fuzz/findings/$target-" \
      "build-fuzz/corpus/$target" "$seeds"; then
    echo "fuzz.sh: $target found a problem; see build-fuzz/findings/" >&2
    status=1
  fi
done
exit $status
