#!/usr/bin/env bash
# Runs the device tests of the Windows build (transport, generator protocol,
# bootloader client; built with -DKORVO_WINE_TESTS=ON) under Wine. Each test
# port is a COM port that Wine maps, through a link in its dosdevices folder,
# to a pseudo-terminal of a peer on the Linux side:
#
#   COM21  a loopback that sends every byte back (tests/wine/pty-loopback.py)
#   COM22  korvo-sim, the simulated generator
#   COM23  korvo-sim --fault silent
#   COM24  korvo-sim for the whole firmware update through its bootloader
#
#   scripts/test-wine.sh [LINUX_BUILD [WINDOWS_BUILD]]   (default: build build-mingw)
#
# The Wine prefix lives in WINDOWS_BUILD/wineprefix (made on the first run,
# about 10 s). Extra arguments for the test program: KORVO_WINE_TEST_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
windows_build=${2:-build-mingw}
sim="$linux_build/sim/korvo-sim"
tests="$windows_build/tests/wine/korvo_wine_tests.exe"
wine=${KORVO_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
for need in "$sim" "$tests" "$wine" "$wineserver"; do
  if [ ! -x "$need" ] && [ ! -f "$need" ]; then
    echo "test-wine.sh: missing $need" >&2
    exit 1
  fi
done

export WINEPREFIX=${KORVO_WINEPREFIX:-$PWD/$windows_build/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d)
pids=()
links=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for link in "${links[@]}"; do rm -f "$link"; done
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One wineserver for the whole run, its chatter kept out of the test log.
"$wineserver" -p 30 2>>"$work/wineserver.log" || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-wine.sh: making the Wine prefix $WINEPREFIX"
  "$wine" wineboot --init >>"$work/wineboot.log" 2>&1
fi

# start_peer COMn NAME COMMAND...: starts the peer, waits for the terminal
# path on its first output line and links COMn to it.
start_peer() {
  local com=$1 name=$2
  shift 2
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  exec {keep}>"$work/$name.in" # the peer's standard input stays open
  local path=""
  for _ in $(seq 100); do
    path=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [ -n "$path" ] && [ -e "$path" ] && break
    sleep 0.1
  done
  if [ -z "$path" ]; then
    echo "test-wine.sh: $name did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  local link="$WINEPREFIX/dosdevices/$com"
  ln -sfn "$path" "$link"
  links+=("$link")
}

mkdir -p "$work/generator" "$work/boot"
start_peer com21 loopback python3 tests/wine/pty-loopback.py
start_peer com22 generator "$sim" --erase-ms 300 --dump "$work/generator"
start_peer com23 silent "$sim" --fault silent
start_peer com24 boot "$sim" --dump "$work/boot"

status=0
KORVO_WINE_LOOPBACK=COM21 KORVO_WINE_GENERATOR=COM22 KORVO_WINE_GENERATOR_DUMP="$work/generator" \
  KORVO_WINE_SILENT=COM23 KORVO_WINE_BOOT=COM24 KORVO_WINE_BOOT_DUMP="$work/boot" KORVO_WINE_PTY=1 \
  timeout 600 "$wine" "$tests" --gtest_color=no ${KORVO_WINE_TEST_ARGS:-} || status=$?
if [ "$status" -ne 0 ]; then
  for name in loopback generator silent boot; do
    echo "--- $name log:"
    tail -n 20 "$work/$name.log"
  done
  echo "test-wine.sh: the Windows device tests under Wine failed (status $status)" >&2
fi
exit "$status"
