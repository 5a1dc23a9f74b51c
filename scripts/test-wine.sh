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
#   COM25  korvo-sim --fault hangup-at-block=20: the adapter pulled mid-picture
#
# and two network ports, Debian's ser2net on 127.0.0.1 in front of loopbacks
# of their own (COM26 and COM27): a raw TCP port and an RFC 2217 port.
#
#   scripts/test-wine.sh [LINUX_BUILD [WINDOWS_BUILD]]   (default: build build-windows/cmake)
#
# The Wine prefix lives in WINDOWS_BUILD/wineprefix (made on the first run,
# about 10 s). Extra arguments for the test program: KORVO_WINE_TEST_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
windows_build=${2:-build-windows/cmake}
sim="$linux_build/sim/korvo-sim"
tests="$windows_build/tests/wine/korvo_wine_tests.exe"
for need in "$sim" "$tests"; do
  if [ ! -f "$need" ]; then
    echo "test-wine.sh: missing $need" >&2
    exit 1
  fi
done

export WINEPREFIX=${KORVO_WINEPREFIX:-$PWD/$windows_build/wineprefix}
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
source scripts/wine-common.sh
trap 'wine_cleanup; rm -rf "$work"' EXIT

# One wineserver for the whole run, its chatter kept out of the test log.
"$wineserver" -p 30 2>>"$work/wineserver.log" || true
wine_prefix

mkdir -p "$work/generator" "$work/boot"
start_peer com21 loopback python3 tests/wine/pty-loopback.py
start_peer com22 generator "$sim" --erase-ms 300 --dump "$work/generator"
start_peer com23 silent "$sim" --fault silent
start_peer com24 boot "$sim" --dump "$work/boot"
start_peer com25 pulled "$sim" --fault hangup-at-block=20
start_peer com26 raw-echo python3 tests/wine/pty-loopback.py
start_peer com27 rfc2217-echo python3 tests/wine/pty-loopback.py
start_ser2net raw-echo raw "$(peer_path raw-echo)"
start_ser2net rfc2217-echo rfc2217 "$(peer_path rfc2217-echo)"

status=0
KORVO_WINE_LOOPBACK=COM21 KORVO_WINE_GENERATOR=COM22 KORVO_WINE_GENERATOR_DUMP="$work/generator" \
  KORVO_WINE_SILENT=COM23 KORVO_WINE_BOOT=COM24 KORVO_WINE_BOOT_DUMP="$work/boot" KORVO_WINE_PULLED=COM25 KORVO_WINE_PTY=1 \
  KORVO_WINE_RAW_ECHO="127.0.0.1:${ser2net_port[raw-echo]}" \
  KORVO_WINE_RFC2217_ECHO="rfc2217://127.0.0.1:${ser2net_port[rfc2217-echo]}" \
  timeout 600 "$wine" "$tests" --gtest_color=no ${KORVO_WINE_TEST_ARGS:-} || status=$?
if [ "$status" -ne 0 ]; then
  for name in loopback generator silent boot pulled raw-echo-ser2net rfc2217-echo-ser2net; do
    echo "--- $name log:"
    tail -n 20 "$work/$name.log"
  done
  echo "test-wine.sh: the Windows device tests under Wine failed (status $status)" >&2
fi
exit "$status"
