#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer, in its own build folder build-asan/.
#
#   scripts/sanitize.sh [CTEST ARGS...]     e.g. scripts/sanitize.sh -R Device
#
# Every instrumented process (the test programs and the simulated generator
# they start) writes its reports into build-asan/sanitizer-logs/; the run fails
# when a test fails or when any report was written. A report stops its
# process (halt_on_error), so a finding also fails the test that met it.
# Leaks inside Qt's own plugins are suppressed by
# tests/sanitizer/lsan-suppressions.txt, which says why.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=build-asan
logs=$PWD/$build/sanitizer-logs
jobs=$(nproc)

cmake -S . -B "$build" -DKORVO_ASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The build itself runs instrumented programs (moc, the tests' discovery):
# their leaks are not the product's.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" -j"$jobs"

rm -rf "$logs"
mkdir -p "$logs"
# Full stacks for every allocation, so that a leak is traced to the library
# that made it (the suppressions match on it).
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan-suppressions.txt:print_suppressions=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"

status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") || status=$?

# A report file holds findings; one that holds only the list of suppressed
# leaks does not.
findings=()
for f in "$logs"/*; do
  [ -e "$f" ] || continue
  if grep -q -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$f"; then
    findings+=("$f")
  fi
done
suppressed=$(cat "$logs"/* 2>/dev/null | grep -c "^Suppressions used:" || true)
echo "sanitize.sh: $suppressed process(es) had leaks inside Qt's plugins, suppressed"

if [ ${#findings[@]} -gt 0 ]; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for f in "${findings[@]}"; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize.sh: the whole suite passed under AddressSanitizer, LeakSanitizer and UBSan"
fi
exit $status
