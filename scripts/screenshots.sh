#!/usr/bin/env bash
# Starts the wizard in a real X window under Xvfb, with the simulated
# generator as its port, and saves a screenshot of each page it walks
# through with the Next button into docs/screenshots/ (or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
pages=${PAGES:-welcome finish}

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

DISPLAY=$display scripts/run.sh >/dev/null &
run_pid=$!
trap 'kill $run_pid 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true' EXIT

export DISPLAY=$display
window=$(timeout 300 xdotool search --sync --onlyvisible --name "Korvo Updater" | head -n 1)
# There is no window manager: give the wizard the keyboard focus ourselves.
xdotool windowfocus --sync "$window"
sleep 1
for page in $pages; do
  import -window "$window" "$out/$page.png"
  echo "saved $out/$page.png"
  xdotool key alt+n
  sleep 1
done
xdotool key Escape || true
