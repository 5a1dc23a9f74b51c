#!/usr/bin/env bash
# Starts the wizard in a real X window under Xvfb, on a screen of 1366 x 768
# (a small laptop's), with the simulated generator as its only serial port,
# walks it through a pattern replacement with the keyboard and the mouse
# (with the run's Details open), then through a second one that fails, then
# through a firmware update, and saves a screenshot of each step into
# docs/screenshots/ (or the folder given), and of the whole screen during the
# upload (screen-1366x768.png).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
picture=$PWD/resources/Artwork/preview/pattern-7.png

scripts/setup.sh --screenshots
mkdir -p "$out"

work=$(mktemp -d)
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
xvfb_pid=""
source scripts/window-waits.sh
fail() { echo "screenshots.sh: $*" >&2; exit 1; }
start_xvfb 1366x768x24
# No serial device of this machine: the simulated generator is the only
# port. The log file goes to a scratch folder.
mkdir -p "$work/sysfs" "$work/data"
export KORVO_SYSFS_ROOT=$work/sysfs XDG_DATA_HOME=$work/data
log=$work/data/korvo-setup/korvo-setup.log

# There is no window manager: the wizard gets the keyboard focus from us,
# also after a dialog of its own has closed.
focus() { xdotool windowfocus --sync "$window" 2>/dev/null || true; }
# Waits (at most $3 seconds) until file $1 holds text $2.
wait_for() { file_holds "$1" "$2" "$3" || fail "gave up waiting for '$2' in $1"; }

# Starts the wizard with the simulator options given, dumping into $1.
start() {
  local dump=$1
  shift
  mkdir -p "$dump"
  rm -f "$log"
  KORVO_SIM_ARGS="--erase-ms 500 --dump $dump $*" scripts/run.sh >/dev/null 2>&1 &
  run_pid=$!
  window=$(timeout 300 xdotool search --sync --onlyvisible --name "^Korvo Updater" | head -n 1) ||
    fail "the wizard's window did not appear"
  focus
  settled 20
}
stop() {
  kill "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=""
}
shot() {
  settled 20
  import -window "$window" "$out/$1.png"
  echo "saved $out/$1.png"
}
# The whole screen, the wizard on it.
screen_shot() {
  import -window root "$out/$1.png"
  echo "saved $out/$1.png"
}
# Serial port page, Verify, file page, Browse for the file ($file, the
# picture unless set), Commit.
to_pattern_page() {
  xdotool key alt+n                                   # serial port page
  settled 20
  xdotool key Down                                    # the simulated generator
  xdotool key Tab space                               # Verify Serial Port
  wait_for "$log" "the generator answers" 60
  [ "${1:-}" = shots ] && shot serial-port
  xdotool key alt+n                                   # file selection page
  settled 20
  xdotool key Tab space                               # Browse: the file dialog
  timeout 60 xdotool search --sync --onlyvisible --name "^Open File" >/dev/null || fail "no file dialog"
  xdotool type --delay 10 "${file:-$picture}"; xdotool key Return
  wait_windows 1 "^Korvo Updater" 30
  focus
  [ "${1:-}" = shots ] && shot select-file
  # Once a file is chosen, the focus is on Commit (which has no mnemonic).
  xdotool key Return
  settled 20
  focus
}
# On the pattern page the focus comes in before the ten positions, which are
# one stop, none of them chosen; Start, disabled until one is, follows them.
# Space chooses the first position (0). Once Start is held for the run, the
# focus moves on to the Details.
start_upload() {
  xdotool key Tab space Tab space
  wait_for "$log" "writing image data" 60
}

# A whole pattern replacement.
start "$work/dump"
shot welcome
to_pattern_page shots
shot load-bitmap
start_upload
before=$(window_picture)
xdotool key space                                     # open the Details
changed "$before" 20
# The bar moves while the picture goes: this one is taken as it is.
import -window "$window" "$out/pattern-running.png"
echo "saved $out/pattern-running.png"
screen_shot screen-1366x768
wait_for "$work/dump/transfers.log" preview 300       # the whole picture and its preview
wait_for "$log" "has been installed" 60
shot pattern-installed
xdotool key alt+n
shot finish
xdotool key Escape || true
stop

# The same with a generator that falls silent during the picture.
start "$work/dump-failed" --fault stop-at-block=2000
to_pattern_page
start_upload
wait_windows 2 "^Korvo Updater" 120                                    # the message box names the cause
xdotool key Return
wait_windows 1 "^Korvo Updater" 30
focus
xdotool key space                                     # the Details show where it stopped
shot pattern-failed
xdotool key alt+n
shot finish-after-failure
xdotool key Escape || true
stop

# A firmware update: an image the simulated part starts (its vector table:
# the stack at the end of 20 KiB of SRAM, the reset address just past the
# table), as an Intel HEX file.
firmware=$work/korvo-firmware.hex
python3 - "$firmware" <<'PY'
import random, sys
data = bytearray(random.Random(7).randbytes(6000))
data[0:8] = bytes([0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08])
lines = [":020000040800F2"]
for at in range(0, len(data), 16):
    chunk = data[at:at + 16]
    record = bytes([len(chunk), at >> 8, at & 0xFF, 0]) + chunk
    lines.append(":" + (record + bytes([-sum(record) & 0xFF])).hex().upper())
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\r\n".join(lines) + "\r\n")
PY
start "$work/dump-firmware"
file=$firmware to_pattern_page
shot firmware
xdotool key Tab space                                 # Start, after "Verify after writing"
wait_for "$log" "Loaded Successfully" 120
focus
shot firmware-done
xdotool key Escape || true
stop
