#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the wizard and the simulated
# generator, starts the simulator on a pseudo-terminal and opens the wizard
# with that terminal listed as a serial port. Arguments go to the wizard
# (Qt's own options work); KORVO_SIM_ARGS adds options for the simulator.
# --generators N (first) starts N simulated generators, each on a terminal
# of its own, and lists them all (as serial ports for the wizard, and in
# the lines printed here, for korvo-cli).
set -euo pipefail
cd "$(dirname "$0")/.."

generators=1
if [ "${1:-}" = "--generators" ]; then
  if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]] || [ "$2" -gt 64 ]; then
    echo "run.sh: --generators takes a number from 1 to 64" >&2
    exit 2
  fi
  generators=$2
  shift 2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display available (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "run.sh: start it from a desktop session, or under Xvfb: scripts/setup.sh --screenshots; xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvo-setup korvo-sim

work=$(mktemp -d)
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator's log: build/korvo-sim.log for one, build/korvo-sim-K.log
# for each of several.
ports=()
listed=""
for k in $(seq "$generators"); do
  if [ "$generators" -eq 1 ]; then log=build/korvo-sim.log; else log=build/korvo-sim-$k.log; fi
  # shellcheck disable=SC2086
  build/sim/korvo-sim ${KORVO_SIM_ARGS:-} >"$work/sim-$k.out" 2>"$log" &
  pid=$!
  sim_pids+=("$pid")
  port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/sim-$k.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "run.sh: the simulated generator did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  ports+=("$port")
  if [ "$generators" -eq 1 ]; then
    echo "run.sh: simulated generator on $port (its log: $log)"
    name="Korvo simulated generator (${port#/dev/})"
  else
    echo "run.sh: simulated generator $k of $generators on $port (its log: $log)"
    name="Korvo simulated generator $k (${port#/dev/})"
  fi
  listed="${listed:+$listed;}$port=$name"
done
if [ "$generators" -gt 1 ]; then
  echo "run.sh: korvo-cli on all of them: build/cli/korvo-cli firmware$(printf ' --port %s' "${ports[@]}") FILE.hex"
fi

export KORVO_VIRTUAL_PORTS="$listed${KORVO_VIRTUAL_PORTS:+;$KORVO_VIRTUAL_PORTS}"
build/app/korvo-setup "$@"
