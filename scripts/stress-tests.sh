#!/usr/bin/env bash
# Runs the test suite three times in a row while every core is kept busy by
# stress-ng (one CPU worker per core, at the tests' own priority), to show
# that no test depends on a quiet machine: the device tests against the
# simulated generator, the widget tests and everything else CTest holds.
#
#   scripts/stress-tests.sh [ROUNDS] [CTEST ARGS...]   default 3 rounds
#
# The tests run one at a time, each sharing the cores with the stress
# workers. (Two at a time on top of the workers overloads this kind of
# machine beyond its kernel: pseudo-terminal bytes were measured taking up to
# 2.2 s to reach the other end, against at most 85 ms with one test beside
# the workers; the generator protocol gives an answer 1.25 s. Pass -j2 to see
# that.) Uses the build in build/ (built first when needed). Exits non-zero
# when any test failed in any round, or when stress-ng stopped early; the
# failures of each round are listed.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
[ $# -gt 0 ] && shift
case "$rounds" in
  ''|*[!0-9]*) echo "stress-tests.sh: ROUNDS must be a whole number, not '$rounds'" >&2; exit 2 ;;
esac

scripts/setup.sh --stress
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" >/dev/null

# A failing device test shows the simulated generator's log beside its own output.
export KORVO_SIM_VERBOSE=1

stress-ng --cpu "$jobs" --cpu-load 100 --timeout 24h --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT
sleep 2
echo "stress-tests.sh: stress-ng keeps $jobs core(s) busy (pid $stress_pid)"

status=0
summary=()
for round in $(seq 1 "$rounds"); do
  log=build/stress-round-$round.log
  start=$(date +%s)
  if (cd build && ctest --timeout 300 --output-on-failure "$@") >"$log" 2>&1; then
    result="no failure"
  else
    status=1
    result="FAILED: $(grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)' "$log" \
      | sed -E 's/^\s+[0-9]+ - //' | tr '\n' ' ')"
  fi
  took=$(( $(date +%s) - start ))
  line="round $round: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1) in ${took} s; $result"
  echo "stress-tests.sh: $line"
  summary+=("$line")
done

if ! kill -0 "$stress_pid" 2>/dev/null; then
  echo "stress-tests.sh: stress-ng stopped before the last round ended" >&2
  status=1
fi
echo "stress-tests.sh: $rounds rounds under stress-ng (logs in build/stress-round-N.log):"
printf '  %s\n' "${summary[@]}"
exit $status
