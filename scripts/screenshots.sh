#!/usr/bin/env bash
# Starts the wizard in a real X window under Xvfb, with the simulated
# generator as its only serial port, walks it through a pattern replacement
# with the keyboard and the mouse, and saves a screenshot of each step into
# docs/screenshots/ (or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
picture=$PWD/resources/Artwork/preview/pattern-7.png

scripts/setup.sh --screenshots
mkdir -p "$out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done

# No serial device of this machine: the simulated generator is the only port.
empty=$(mktemp -d)
DISPLAY=$display KORVO_SYSFS_ROOT=$empty KORVO_SIM_ARGS="--erase-ms 500" scripts/run.sh >/dev/null 2>&1 &
run_pid=$!
trap 'kill $run_pid 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true; rm -rf "$empty"' EXIT

export DISPLAY=$display
window=$(timeout 300 xdotool search --sync --onlyvisible --name "Korvo Updater" | head -n 1)
# There is no window manager: give the wizard the keyboard focus ourselves.
xdotool windowfocus --sync "$window"
sleep 1

shot() {
  import -window "$window" "$out/$1.png"
  echo "saved $out/$1.png"
}
# Width and height of the wizard's window.
size() { xdotool getwindowgeometry "$window" | awk '/Geometry/ {print $2}'; }

shot welcome
xdotool key alt+n; sleep 1                          # serial port page
xdotool key Down; sleep 0.3                         # the simulated generator
xdotool key Tab space; sleep 3                      # Verify Serial Port
shot serial-port
xdotool key alt+n; sleep 1                          # file selection page
xdotool key Tab space; sleep 1.5                    # Browse
xdotool type --delay 10 "$picture"; xdotool key Return; sleep 1.5
shot select-file
geometry=$(size)                                    # Commit, left of Cancel
xdotool mousemove --window "$window" $((${geometry%x*} - 138)) $((${geometry#*x} - 24)) click 1
sleep 1.5
shot load-bitmap
# Start sits at the bottom left, below the ten positions.
geometry=$(size)
xdotool mousemove --window "$window" 220 $((${geometry#*x} - 87)) click 1
# Erase, the picture (always sent as 1920 x 1080: about a minute against the
# unpaced simulator) and the preview: done once the simulator has the preview.
for _ in $(seq 600); do
  grep -q "preview received" build/korvo-sim.log 2>/dev/null && break
  sleep 0.5
done
sleep 1
shot pattern-installed
xdotool key alt+n; sleep 1
shot finish
xdotool key Escape || true
