#!/usr/bin/env bash
# Starts the wizard in a real X window under Xvfb, on a screen of 1366 x 768
# (a small laptop's), with the simulated generator as its only serial port,
# walks it through a pattern replacement with the keyboard and the mouse
# (with the run's Details open), then through a second one that fails, and
# saves a screenshot of each step into docs/screenshots/ (or the folder
# given), and of the whole screen during the upload (screen-1366x768.png).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
picture=$PWD/resources/Artwork/preview/pattern-7.png

scripts/setup.sh --screenshots
mkdir -p "$out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
work=$(mktemp -d)
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  kill $xvfb_pid 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do
  DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
export DISPLAY=$display
# No serial device of this machine: the simulated generator is the only
# port. The log file goes to a scratch folder.
mkdir -p "$work/sysfs" "$work/data"
export KORVO_SYSFS_ROOT=$work/sysfs XDG_DATA_HOME=$work/data

# Starts the wizard with the simulator options given, dumping into $1.
start() {
  local dump=$1
  shift
  mkdir -p "$dump"
  KORVO_SIM_ARGS="--erase-ms 500 --dump $dump $*" scripts/run.sh >/dev/null 2>&1 &
  run_pid=$!
  window=$(timeout 300 xdotool search --sync --onlyvisible --name "Korvo Updater" | head -n 1)
  # There is no window manager: give the wizard the keyboard focus ourselves.
  xdotool windowfocus --sync "$window"
  sleep 1
}
stop() {
  kill "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=""
}
shot() {
  import -window "$window" "$out/$1.png"
  echo "saved $out/$1.png"
}
# The whole screen, the wizard on it.
screen_shot() {
  import -window root "$out/$1.png"
  echo "saved $out/$1.png"
}
# Width and height of the wizard's window.
size() { xdotool getwindowgeometry "$window" | awk '/Geometry/ {print $2}'; }
# Clicks at x, y pixels from the window's bottom left corner.
click_from_bottom() {
  local geometry
  geometry=$(size)
  xdotool mousemove --window "$window" "$1" $((${geometry#*x} - $2)) click 1
}
# Waits (at most $3 seconds) until file $1 holds text $2.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "screenshots.sh: gave up waiting for '$2' in $1" >&2
  return 1
}
# Serial port page, Verify, file page, Browse for the picture, Commit.
to_pattern_page() {
  xdotool key alt+n; sleep 1                          # serial port page
  xdotool key Down; sleep 0.3                         # the simulated generator
  xdotool key Tab space; sleep 3                      # Verify Serial Port
  [ "${1:-}" = shots ] && shot serial-port
  xdotool key alt+n; sleep 1                          # file selection page
  xdotool key Tab space; sleep 1.5                    # Browse
  xdotool type --delay 10 "$picture"; xdotool key Return; sleep 1.5
  [ "${1:-}" = shots ] && shot select-file
  local geometry
  geometry=$(size)                                    # Commit, left of Cancel
  xdotool mousemove --window "$window" $((${geometry%x*} - 138)) $((${geometry#*x} - 24)) click 1
  sleep 1.5
}

# A whole pattern replacement.
start "$work/dump"
shot welcome
to_pattern_page shots
shot load-bitmap
click_from_bottom 230 116                             # Start, below the ten positions
sleep 8                                               # erase, then the upload is under way
click_from_bottom 230 65                              # open the Details
sleep 3
shot pattern-running
screen_shot screen-1366x768
wait_for "$work/dump/transfers.log" preview 300       # the whole picture and its preview
sleep 1
shot pattern-installed
xdotool key alt+n; sleep 1
shot finish
xdotool key Escape || true
stop

# The same with a generator that falls silent during the picture.
start "$work/dump-failed" --fault stop-at-block=2000
to_pattern_page
click_from_bottom 230 116
sleep 15                                              # erase, 2000 blocks, the wait for an answer
xdotool key Return; sleep 1                           # the message box names the cause
xdotool windowfocus --sync "$window"
click_from_bottom 230 65                              # the Details show where it stopped
sleep 1.5
shot pattern-failed
xdotool key alt+n; sleep 1
shot finish-after-failure
xdotool key Escape || true
stop
