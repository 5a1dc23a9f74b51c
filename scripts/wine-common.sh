# Sourced by the scripts that run Windows programs under Wine: finds wine and
# wineserver (a missing one fails the run), and starts peers on the Linux side
# of COM ports. The caller sets WINEPREFIX and $work (a scratch folder) and
# calls wine_cleanup on exit.

wine=${KORVO_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
wineserver="$(dirname "${wine:-/nonexistent}")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
if [ -z "$wine" ] || [ ! -x "$wine" ] || [ -z "$wineserver" ]; then
  echo "$(basename "$0"): wine is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

wine_pids=()
wine_links=()
wine_cleanup() {
  local pid
  for pid in "${wine_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${wine_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for link in "${wine_links[@]}"; do rm -f "$link"; done
  "$wineserver" -k 2>/dev/null || true
}

# Makes the prefix when it does not exist yet (about 10 s).
wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "$(basename "$0"): making the Wine prefix $WINEPREFIX"
    "$wine" wineboot --init >>"$work/wineboot.log" 2>&1
    "$wineserver" -w
  fi
}

# start_peer COMn NAME COMMAND...: starts the peer, waits for the terminal
# path on its first output line and links COMn to it.
start_peer() {
  local com=$1 name=$2
  shift 2
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  wine_pids+=($!)
  exec {keep}>"$work/$name.in" # the peer's standard input stays open
  local path=""
  for _ in $(seq 100); do
    path=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [ -n "$path" ] && [ -e "$path" ] && break
    sleep 0.1
  done
  if [ -z "$path" ] || [ ! -e "$path" ]; then
    echo "$(basename "$0"): $name did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  local link="$WINEPREFIX/dosdevices/$com"
  ln -sfn "$path" "$link"
  wine_links+=("$link")
}
