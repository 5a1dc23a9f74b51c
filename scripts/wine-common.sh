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

# Debian's serial device server, for the network ports (a missing one fails
# the run).
ser2net=${KORVO_SER2NET:-$(command -v ser2net || echo /usr/sbin/ser2net)}
declare -A ser2net_pid ser2net_port

# The terminal path the peer NAME printed.
peer_path() { head -n 1 "$work/$1.out"; }

# start_ser2net NAME raw|rfc2217 DEVICE [PORT]: starts ser2net in the
# foreground bridging DEVICE (115200 8N1) to a TCP port on 127.0.0.1, PORT or
# a free one, as a raw port or with RFC 2217 (Telnet COM-PORT-OPTION),
# without its character delay (each block's answer would wait for it), and
# waits until it listens: ${ser2net_port[NAME]}, ${ser2net_pid[NAME]}.
start_ser2net() {
  local name=$1 kind=$2 device=$3 port=${4:-}
  if [ ! -x "$ser2net" ]; then
    echo "$(basename "$0"): ser2net is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  local accepter=tcp
  [ "$kind" = rfc2217 ] && accepter="telnet(rfc2217),tcp"
  local try
  for try in 1 2 3 4 5; do
    [ -n "$port" ] || port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$work/$name.yaml" <<YAML
connection: &$name
  accepter: $accepter,127.0.0.1,$port
  connector: serialdev,$device,115200n81,local
  options:
    kickolduser: true
    chardelay: false
YAML
    "$ser2net" -n -u -c "$work/$name.yaml" -P "$work/$name.pid" >>"$work/$name-ser2net.log" 2>&1 &
    local pid=$!
    wine_pids+=("$pid")
    local hex
    hex=$(printf '0100007F:%04X 00000000:0000 0A' "$port")
    for _ in $(seq 100); do
      if grep -q "$hex" /proc/net/tcp; then
        ser2net_pid[$name]=$pid
        ser2net_port[$name]=$port
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The port may have been taken meanwhile, or linger after a killed one.
    [ -z "${4:-}" ] && port=""
    sleep 0.5
  done
  echo "$(basename "$0"): ser2net did not start on $device:" >&2
  tail -n 20 "$work/$name-ser2net.log" >&2
  exit 1
}

# Kills ser2net NAME (SIGKILL): its connections drop as when a device
# server loses power.
kill_ser2net() {
  kill -9 "${ser2net_pid[$1]}" 2>/dev/null || true
  wait "${ser2net_pid[$1]}" 2>/dev/null || true
}
