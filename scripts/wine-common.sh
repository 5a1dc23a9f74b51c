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

# Makes the prefix when it does not exist yet (about 10 s), with Wine's own
# Tahoma in its Fonts folder.
wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "$(basename "$0"): making the Wine prefix $WINEPREFIX"
    "$wine" wineboot --init >>"$work/wineboot.log" 2>&1
    "$wineserver" -w
  fi
  wine_fonts
}

# A Qt 5 program on Windows gets "MS Shell Dlg 2", which Wine, like Windows,
# substitutes with Tahoma. Debian's Wine does not find the Tahoma of
# fonts-wine in /usr/share/wine/fonts and falls back to whatever font the
# machine has (DejaVu Math TeX Gyre, with lines 46 pixels high at 11 pixels,
# where fonts-dejavu-extra is installed): in the prefix's Fonts folder it
# is found, and the program is laid out in the same font on every machine.
wine_fonts() {
  local font fonts="$WINEPREFIX/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  for font in tahoma.ttf tahomabd.ttf; do
    if [ ! -f "/usr/share/wine/fonts/$font" ]; then
      echo "$(basename "$0"): /usr/share/wine/fonts/$font is missing (scripts/setup.sh installs fonts-wine)" >&2
      exit 1
    fi
    cmp -s "/usr/share/wine/fonts/$font" "$fonts/$font" || cp "/usr/share/wine/fonts/$font" "$fonts/$font"
  done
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
