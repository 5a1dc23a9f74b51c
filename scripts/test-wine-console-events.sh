#!/usr/bin/env bash
# Sends console control events to korvo-cli.exe under Wine while it runs
# against simulated generators, and checks what it does with each:
#
#   Ctrl-C once during a picture upload     stops at the next block, status 130
#   Ctrl-Break once during a picture upload  the same
#   the console closed during an upload      the same, by itself within 5 s
#   Ctrl-C twice during a long pattern erase quits at once with the state
#                                            sentence, status 130
#   Ctrl-Break twice during a long flash erase   the same
#   the console closed during a long erase   quits with the state sentence,
#                                            status 130, within 5 s
#
#   scripts/test-wine-console-events.sh [LINUX_BUILD [KORVO_CLI_EXE]]
#       (default: build build-windows/KorvoSetup/korvo-cli.exe)
#
# How each event gets there. Ctrl-C: SIGINT to korvo-cli.exe's process,
# which Wine turns into CTRL_C_EVENT on a new thread (what a Ctrl-C on the
# terminal Wine runs in does as well). Ctrl-Break and the console's closing
# cannot come from Wine 8 itself, as tried: Ctrl-Break reaches a process as
# SIGQUIT, which ends one of its threads (the main one: the process ends
# with status 0) instead of calling its handler; GenerateConsoleCtrlEvent
# from a program attached to the console of a program run from a terminal
# succeeds for CTRL_C_EVENT but nothing arrives, and fails for
# CTRL_BREAK_EVENT (error 6); and a program run with files or pipes as its
# standard handles has no console at all, none to attach to or to close.
# send-console-event.exe (tests/cli/SendConsoleEvent.cpp, built here)
# delivers them as Windows does: a new thread in korvo-cli.exe at
# kernelbase's CtrlRoutine, the dispatcher of the handlers; after a close it
# ends the process once the handlers returned, or 5 s after the event, as
# Windows does.
#
# The Wine prefix: $WINEPREFIX when set (scripts/test-windows.sh runs this
# in its own), else build-windows/wine-console-events. COM ports, links in
# its dosdevices folder to simulated generators' pseudo-terminals:
#   COM41  for the uploads (pattern erase 300 ms)
#   COM42  a pattern erase of 60 s
#   COM43  a flash erase of 30 s (mass erase)
#   COM44  a pattern erase of 60 s
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
cli=${2:-build-windows/KorvoSetup/korvo-cli.exe}
sim="$linux_build/sim/korvo-sim"
me=$(basename "$0")

fail() { echo "$me: FAILED: $*" >&2; exit 1; }
step() { echo "$me: $*"; }
for need in "$sim" "$cli"; do
  [ -f "$need" ] || fail "missing $need"
done
cxx=x86_64-w64-mingw32-g++-posix
for tool in "$cxx" python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

work=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wine-console-events}
unset DISPLAY WAYLAND_DISPLAY
source scripts/wine-common.sh
finish() {
  status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.err "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "--- $(basename "$log"):"
      tr -d '\r' <"$log" | tail -n 15
    done
  fi
  wine_cleanup
  rm -rf "$work"
  return "$status"
}
trap finish EXIT

wine_prefix
# One wineserver for the whole run.
"$wineserver" -p 30 2>>"$work/wineserver.log" || true

sender="$work/send-console-event.exe"
"$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -static -o "$sender" tests/cli/SendConsoleEvent.cpp ||
  fail "could not build send-console-event.exe"

start_peer com41 upload "$sim" --erase-ms 300
start_peer com42 erase-c "$sim" --erase-ms 60000
start_peer com43 erase-break "$sim" --boot-erase-ms=30000
start_peer com44 erase-close "$sim" --erase-ms 60000

python3 - "$work/firmware.hex" <<'PY'
import random, sys
data = bytearray(random.Random(5).randbytes(4096))
data[0:8] = bytes([0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08])
lines = [":020000040800F2"]
for at in range(0, len(data), 16):
    record = bytes([16, at >> 8, at & 0xFF, 0]) + data[at:at + 16]
    lines.append(":" + (record + bytes([-sum(record) & 0xFF])).hex().upper())
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\r\n".join(lines) + "\r\n")
PY
winpath() { printf 'Z:%s' "$(realpath "$1" | tr / '\\')"; }
picture=$(winpath resources/Artwork/preview/pattern-7.png)
firmware=$(winpath "$work/firmware.hex")

# korvo-cli.exe in the background, its output in $work/NAME.out and
# NAME.err; the simulated generators' shorter waits.
start_cli() {
  local name=$1
  shift
  : >"$work/$name.out"
  : >"$work/$name.err"
  KORVO_TIMINGS=bootloaderStartMs=100,bootQuietMs=300,blockPauseMs=0 \
    "$wine" "$cli" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  cli_pid=$!
  wine_pids+=("$cli_pid")
  cli_name=$name
}
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$cli_pid/stat" 2>/dev/null | cut -d ' ' -f 1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Waits (at most $3 seconds) until $work/$cli_name.$1 holds text $2.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    tr -d '\r' <"$work/$cli_name.$1" | grep -qF -- "$2" && return 0
    running || fail "$cli_name: korvo-cli.exe ended before '$2': $(tr -d '\r' <"$work/$cli_name.err")"
    sleep 0.1
  done
  fail "$cli_name: no '$2' after $3 s"
}
# Waits (at most $1 seconds) for korvo-cli.exe to end: its status in
# $status.
await_end() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if ! running; then
      status=0
      wait "$cli_pid" || status=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$cli_pid" 2>/dev/null || true
  fail "$cli_name: korvo-cli.exe still runs $1 s after the event"
}
last_error() { tr -d '\r' <"$work/$cli_name.err" | grep -v '^$' | tail -n 1; }
# send EVENT: c, break or close; the sender's line in $sent.
send() {
  if [ "$1" = c ]; then
    kill -INT "$cli_pid"
    sent="SIGINT"
    return 0
  fi
  sent=$("$wine" "$sender" korvo-cli.exe "$1" 2>&1 | tr -d '\r') || fail "$cli_name: $1 not delivered: $sent"
}
expect_end() { # STATUS LAST_LINE
  [ "$status" = "$1" ] || fail "$cli_name: status $status, not $1 ($(last_error))"
  [ "$(last_error)" = "$2" ] || fail "$cli_name: the last line is '$(last_error)', not '$2'"
}

incomplete="Pattern position 3 holds an incomplete picture."
erased="Pattern position 3 may be erased or partly erased; it holds no complete picture."

# --- One event during a picture upload: the run stops at the next block.
for event in c break close; do
  start_cli "upload-$event" pattern --port COM41 --position 3 "$picture"
  wait_for out "uploading the picture: 0 %" 120
  send "$event"
  await_end 20
  if [ "$event" = close ]; then
    expect_end 130 "korvo-cli: stopped as the console was closed. $incomplete"
    [[ "$sent" == *"ended by itself"* ]] || fail "$cli_name: $sent"
  else
    expect_end 130 "korvo-cli: stopped by Ctrl-C. $incomplete"
    grep -qF "stopping at the next block" "$work/$cli_name.err" || fail "$cli_name: no 'stopping at the next block'"
  fi
  ! tr -d '\r' <"$work/$cli_name.out" | grep -qF "uploading the picture: 10 %" ||
    fail "$cli_name: the upload went on to 10 %"
  step "$event during the upload: stopped at the next block, status 130 ($(last_error))"
done

# --- Two events during an erase that takes long: the second quits at once.
twice() { # NAME EVENT ERASING-LINE STATE-TEXT ARGS...
  local name=$1 event=$2 erasing=$3 state=$4
  shift 4
  start_cli "$name" "$@"
  wait_for out "$erasing" 120
  send "$event"
  [ "$event" = c ] || [[ "$sent" == *"handlers returned"* ]] || fail "$cli_name: the first $event: $sent"
  wait_for err "korvo-cli: stopping " 20
  local second
  second=$(date +%s%N)
  send "$event"
  [ "$event" = c ] || [[ "$sent" == *"ended by itself"* ]] || fail "$cli_name: the second $event: $sent"
  await_end 10
  expect_end 130 "korvo-cli: quit by a second Ctrl-C. $state"
  step "$event twice during the erase: quit $((($(date +%s%N) - second) / 1000000)) ms after the second, status 130 ($(last_error))"
}
twice erase-c c "erasing the pattern position" "$erased" pattern --port COM42 --position 3 "$picture"
twice erase-break break "erasing the flash" "The generator is waiting in its bootloader; its flash may be \
partly erased. Run 'korvo-cli firmware --bootloader --port COM43 $firmware' to finish the update." \
  firmware --port COM43 --mass-erase "$firmware"

# --- The console closed during an erase that takes longer than the system
# waits after a close: korvo-cli.exe quits by itself before that.
start_cli erase-close pattern --port COM44 --position 3 "$picture"
wait_for out "erasing the pattern position" 120
send close
await_end 10
expect_end 130 "korvo-cli: quit as the console was closed. $erased"
[[ "$sent" == *"ended by itself"* ]] || fail "$cli_name: $sent"
step "close during the erase: $sent ($(last_error))"
step "all console event checks passed"
