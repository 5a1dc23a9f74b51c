#!/usr/bin/env bash
# Screenshots of the wizard's "Several generators" mode: starts four
# simulated generators (three at 115200 baud, one of which loses its line in
# the middle of the write, and one that answers nothing), opens the wizard
# on them in a real X window under Xvfb (1366 x 768), checks every port,
# verifies them, updates the firmware of those that answered from a made-up
# HEX file, and saves the serial port page, the rows while the runs go on,
# the rows at the end and the Finish page into docs/screenshots/ (or the
# folder given). Driven from the keyboard with xdotool, as
# scripts/screenshots.sh drives the wizard.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}

scripts/setup.sh --screenshots
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvo-setup korvo-sim >/dev/null
mkdir -p "$out"

work=$(mktemp -d)
pids=()
xvfb_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source scripts/window-waits.sh
fail() { echo "screenshots-fleet.sh: $*" >&2; exit 1; }
start_xvfb 1366x768x24
mkdir -p "$work/sysfs" "$work/data"
export KORVO_SYSFS_ROOT=$work/sysfs XDG_DATA_HOME=$work/data
log=$work/data/korvo-setup/korvo-setup.log
wait_for() { file_holds "$1" "$2" "$3" || fail "gave up waiting for '$2' in $1"; }

# 96 KiB of firmware for the simulated STM32F103 (128 KiB of flash): its
# vector table (the stack at the end of 20 KiB of SRAM, the reset address
# just past the table), then bytes that differ from line to line.
python3 - "$work/firmware.hex" <<'EOF'
import sys
data = bytearray((i * 131 + (i >> 8)) & 0xFF for i in range(96 * 1024))
data[0:8] = bytes([0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08])
def record(kind, address, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, kind]) + payload
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF) + "\n"
lines = [record(4, 0, bytes([0x08, 0x00]))]
for offset in range(0, len(data), 16):
    if offset and offset % 0x10000 == 0:
        lines.append(record(4, 0, bytes([0x08, offset >> 16])))
    lines.append(record(0, offset & 0xFFFF, bytes(data[offset:offset + 16])))
lines.append(record(1, 0, b""))
open(sys.argv[1], "w").write("".join(lines))
EOF

# The generators, each on a pseudo-terminal of its own.
ports=""
start_sim() {
  local name=$1
  shift
  build/sim/korvo-sim --dump "$work/dump-$name" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  local port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "korvo-sim $name did not start"
  ports="${ports:+$ports;}$port=Korvo $name (${port#/dev/})"
}
start_sim rack-1 --pace 115200
start_sim rack-2 --pace 115200 --boot-hangup-write=150
start_sim rack-3 --fault silent --boot-no-sync
start_sim rack-4 --pace 115200
export KORVO_VIRTUAL_PORTS=$ports

build/app/korvo-setup >/dev/null 2>&1 &
pids+=($!)
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Korvo Updater" | head -n 1) ||
  fail "the wizard's window did not appear"
focus() { xdotool windowfocus --sync "$window" 2>/dev/null || true; }
shot() {
  settled 20
  import -window "$window" "$out/$1.png"
  echo "saved $out/$1.png"
}
focus
settled 20

xdotool key alt+n                                     # serial port page
settled 20
# The focus is on the port box: Tab past Verify to "Several generators",
# Space chooses it and shows the list in the box's place; back (Shift+Tab,
# past Verify) into the list, Space checks each entry, Down to the next.
xdotool key Tab Tab space
settled 20
xdotool key shift+Tab shift+Tab space Down space Down space Down space
settled 20
xdotool key Tab space                                 # Verify Serial Port
wait_for "$log" "generators can be updated" 60
shot fleet-serial-port
xdotool key alt+n                                     # file selection page
settled 20
xdotool key Tab space                                 # Browse
timeout 60 xdotool search --sync --onlyvisible --name "^Open File" >/dev/null || fail "no file dialog"
xdotool type --delay 10 "$work/firmware.hex"; xdotool key Return
wait_windows 1 "^Korvo Updater" 30
focus
xdotool key Return                                    # Commit
settled 20
xdotool key alt+s                                     # Start
# Once the second generator has hung up its line and the run has given up
# waiting for its answer (2 s): the others in the middle of the write, that
# row failed.
wait_for "$log" "Korvo rack-2 .*: Failed" 120
sleep 0.5
import -window "$window" "$out/fleet-running.png"
echo "saved $out/fleet-running.png"
wait_for "$log" "generators updated" 300
shot fleet-done
xdotool key alt+n
shot fleet-finish
