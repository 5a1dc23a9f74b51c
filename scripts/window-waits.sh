# Sourced by the scripts that drive the wizard's window with xdotool under
# Xvfb: waits that end on what the program does, never on a fixed time. The
# caller sets $window (the wizard's X window) and defines fail MESSAGE.

# Starts Xvfb with screen geometry $1 on a display it picks itself (no
# clash with another one on the machine) and exports DISPLAY; the caller
# kills $xvfb_pid at the end.
start_xvfb() {
  local fd number
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 "$1" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 30 -u "$fd" number || fail "Xvfb did not start"
  exec {fd}<&-
  export DISPLAY=:$number
}

# The md5sum line of the wizard's picture.
window_picture() { import -window "$window" rgb:- 2>/dev/null | md5sum; }

# Waits (at most $1 seconds) until the wizard's picture is the same in two
# looks a quarter of a second apart: what a key began has been drawn.
settled() {
  local before="" now
  for _ in $(seq $(($1 * 4))); do
    now=$(window_picture)
    [ -n "$before" ] && [ "$now" = "$before" ] && return 0
    before=$now
    sleep 0.25
  done
  fail "the wizard's window kept changing for $1 s"
}

# Waits (at most $2 seconds) until the wizard's picture differs from $1 (a
# window_picture line).
changed() {
  for _ in $(seq $(($2 * 10))); do
    [ "$(window_picture)" != "$1" ] && return 0
    sleep 0.1
  done
  fail "the wizard's window did not change"
}

# Waits (at most $3 seconds) until file $1 holds text $2; false when it
# does not.
file_holds() {
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits (at most $3 seconds) until $1 visible windows are named like the
# pattern $2 (a message box titled like the wizard makes two).
wait_windows() {
  for _ in $(seq $(($3 * 10))); do
    [ "$(xdotool search --onlyvisible --name "$2" 2>/dev/null | wc -l)" -eq "$1" ] && return 0
    sleep 0.1
  done
  fail "gave up waiting for $1 windows named '$2'"
}
