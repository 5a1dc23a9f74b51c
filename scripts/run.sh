#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the wizard and the simulated
# generator, starts the simulator on a pseudo-terminal and opens the wizard
# with that terminal listed as a serial port. Arguments go to the wizard
# (Qt's own options work); KORVO_SIM_ARGS adds options for the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display available (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "run.sh: start it from a desktop session, or under Xvfb: scripts/setup.sh --screenshots; xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvo-setup korvo-sim

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086
build/sim/korvo-sim ${KORVO_SIM_ARGS:-} >"$work/sim.out" 2>build/korvo-sim.log &
sim_pid=$!
for _ in $(seq 100); do
  port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "${port:-}" ]; then
  echo "run.sh: the simulated generator did not start:" >&2
  cat build/korvo-sim.log >&2
  exit 1
fi
echo "run.sh: simulated generator on $port (its log: build/korvo-sim.log)"

export KORVO_VIRTUAL_PORTS="$port=Korvo simulated generator (${port#/dev/})${KORVO_VIRTUAL_PORTS:+;$KORVO_VIRTUAL_PORTS}"
build/app/korvo-setup "$@"
