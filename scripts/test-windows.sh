#!/usr/bin/env bash
# Tests the Windows program as a user gets it, under Wine, in a fresh Wine
# prefix: the installer installs silently (with the user guide and its
# Start-menu entry); the installed korvo-cli.exe lists
# the COM ports, probes a simulated generator, updates its firmware,
# replaces a pattern, updates two COM ports at once, takes firmware and pattern files in folders named in
# Polish, Greek and Japanese below a user folder named in Polish, and answers Ctrl-C, Ctrl-Break and the console's
# closing (scripts/test-wine-console-events.sh); through network ports
# (Debian's ser2net on 127.0.0.1) it updates the firmware over RFC 2217,
# uploads a pattern over a raw TCP port, refuses firmware there and finishes
# an update whose device server was killed mid-write; the installed wizard, in a
# real window under Xvfb, is driven with xdotool through a whole firmware
# update from such a folder, its file dialog given the path, and through a
# pattern replacement with the picture in the Greek folder (a screenshot of
# each page goes to OUT/screenshots/), its Help (F1) must have Windows open
# the installed guide (a stand-in browser records what it is given), and its
# serial page verifies a generator behind a network port; the uninstaller
# then removes everything.
#
#   scripts/test-windows.sh [LINUX_BUILD [OUT]]   (default: build build-windows)
#
# LINUX_BUILD holds the simulated generator (sim/korvo-sim); OUT is what
# scripts/build-windows.sh made.
#
# COM ports, each a link in the prefix's dosdevices folder to a simulated
# generator's pseudo-terminal, registered under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
# as a virtual port driver does:
#   COM31  a generator for the probe and the pattern upload
#   COM32  a generator for korvo-cli's firmware update
#   COM33  a generator for the wizard's firmware update
#   COM30  a second generator for korvo-cli's update of two COM ports at once
#
# Network ports, Debian's ser2net on 127.0.0.1 in front of generators of
# their own (their terminals also linked as COM34 to COM36, unregistered):
#   rfc2217://127.0.0.1:P  COM34's generator, for a firmware update
#   127.0.0.1:P            COM35's generator (raw), for a pattern, the
#                          firmware refusal and the wizard's Verify
#   rfc2217://127.0.0.1:P  COM36's generator, paced as at 115200 baud, whose
#                          server is killed while the flash is written
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
out=${2:-build-windows}
version=$(sed -n 's/^project(KorvoSetup VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
installer="$out/KorvoSetup-$version-win64-setup.exe"
sim="$linux_build/sim/korvo-sim"
shots="$out/screenshots"

fail() { echo "test-windows.sh: FAILED: $*" >&2; exit 1; }
step() { echo "test-windows.sh: [$(($(date +%s) - ${started:-$(date +%s)})) s] $*"; }
for need in "$installer" "$sim" "$out/KorvoSetup/korvo-setup.exe"; do
  [ -f "$need" ] || fail "missing $need"
done
for tool in Xvfb xdotool xdpyinfo import python3 cmp; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

work=$(mktemp -d)
# Wine reads the Unix file names and the arguments it hands on in the
# locale's character set: UTF-8, as the folders below are named.
export LC_ALL=C.UTF-8
export WINEPREFIX="$PWD/$out/wine-test-prefix"
unset DISPLAY WAYLAND_DISPLAY
source scripts/wine-common.sh
source scripts/window-waits.sh
[ -x "$ser2net" ] || fail "ser2net is missing (scripts/setup.sh installs it)"
xvfb_pid=""
finish() {
  status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "--- $(basename "$log"):"
      tail -n 25 "$log"
    done
  fi
  wine_cleanup
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  return "$status"
}
trap finish EXIT
started=$(date +%s)

rm -rf "$WINEPREFIX" "$shots"
mkdir -p "$shots"
wine_prefix
# Windows paths of files on the Linux side, through the Z: drive.
winpath() { printf 'Z:%s' "$(realpath "$1" | tr / '\\')"; }
regvalue() { "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvoSetup'

# --- The installer, silently.
"$wine" "$installer" /S >>"$work/install.log" 2>&1 || fail "the installer exited with status $?"
"$wineserver" -w
hive=""
for h in HKLM HKCU; do
  [ -n "$(regvalue "$h\\$uninstall_key" DisplayName)" ] && hive=$h && break
done
[ -n "$hive" ] || fail "no uninstall entry under HKLM or HKCU\\$uninstall_key"
key="$hive\\$uninstall_key"
[ "$(regvalue "$key" DisplayName)" = "Korvo Setup" ] || fail "uninstall entry: DisplayName"
[ "$(regvalue "$key" DisplayVersion)" = "$version" ] || fail "uninstall entry: DisplayVersion is not $version"
[ -n "$(regvalue "$key" Publisher)" ] || fail "uninstall entry: no Publisher"
[[ "$(regvalue "$key" DisplayIcon)" == *korvo-setup.exe* ]] || fail "uninstall entry: DisplayIcon"
quiet_uninstall=$(regvalue "$key" QuietUninstallString)
[[ "$quiet_uninstall" == *"/S"* ]] || fail "uninstall entry: QuietUninstallString"
location=$(regvalue "$key" InstallLocation)
installed=$("$wine" winepath -u "$location" 2>/dev/null | tr -d '\r')
installed=${installed%/}
[ -d "$installed" ] || fail "the install folder $location is not there"
# Every file of the program folder, the same bytes, and the uninstaller.
(cd "$out/KorvoSetup" && find . -type f | sort) >"$work/shipped.txt"
while IFS= read -r f; do
  cmp -s "$out/KorvoSetup/$f" "$installed/$f" || fail "installed $f differs or is missing"
done <"$work/shipped.txt"
[ -f "$installed/korvo-uninstall.exe" ] || fail "no uninstaller in $installed"
shortcut=$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs*' -iname 'Korvo Setup.lnk' | head -n 1)
[ -n "$shortcut" ] || fail "no Start-menu shortcut"
# The user guide in the program folder, and its Start-menu entry beside the
# program's (a link without an icon of its own names its target in ANSI).
[ -f "$installed/user-guide.html" ] || fail "no user guide in $installed"
guide_shortcut="$(dirname "$shortcut")/Korvo Setup User Guide.lnk"
[ -f "$guide_shortcut" ] || fail "no Start-menu entry for the user guide"
{ strings -el "$guide_shortcut"; strings "$guide_shortcut"; } | grep -qiF "${location%\\}\\user-guide.html" ||
  fail "the guide's Start-menu entry does not lead to ${location%\\}\\user-guide.html"
step "installed silently under $hive into $location ($(wc -l <"$work/shipped.txt") files, Start-menu entries for the program and its user guide, uninstall entry)"

# A stand-in for the browser: the program Windows starts for an .html file
# (registered for .html and .htm as a browser registers itself) writes the
# command line it was given into record-open.log beside it.
viewer_dir="$WINEPREFIX/drive_c/korvo-test"
mkdir -p "$viewer_dir"
x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -mwindows tests/wine/record-open.c -o "$viewer_dir/record-open.exe" ||
  fail "could not build tests/wine/record-open.c"
for ext in .html .htm; do
  "$wine" reg add "HKLM\\Software\\Classes\\$ext" /ve /d KorvoTest.GuideViewer /f >>"$work/reg.log" 2>&1 ||
    fail "could not register the stand-in browser for $ext"
done
"$wine" reg add 'HKLM\Software\Classes\KorvoTest.GuideViewer\shell\open\command' /ve \
  /d '"C:\korvo-test\record-open.exe" "%1"' /f >>"$work/reg.log" 2>&1 || fail "could not register the stand-in browser"

# --- The simulated generators on COM ports, registered as a virtual port
# driver registers its ports.
mkdir -p "$work/gen30" "$work/gen31" "$work/gen32" "$work/gen33"
start_peer com31 gen31 "$sim" --erase-ms 300 --dump "$work/gen31"
start_peer com32 gen32 "$sim" --dump "$work/gen32"
start_peer com33 gen33 "$sim" --dump "$work/gen33"
start_peer com30 gen30 "$sim" --dump "$work/gen30"
# HKLM\HARDWARE lives only as long as the wineserver: keep one running, and
# register the ports again whenever a new one starts. Wine's mount manager
# writes the key anew when it starts, a moment after the first program of a
# new wineserver: register until the values stay.
register_ports() {
  "$wineserver" -w
  "$wineserver" -p 2>>"$work/wineserver.log" || fail "could not start a lasting wineserver"
  local n
  for _ in $(seq 10); do
    for n in 30 31 32 33; do
      "$wine" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\KorvoSim$n" /t REG_SZ /d "COM$n" /f \
        >>"$work/reg.log" 2>&1 || fail "could not register COM$n"
    done
    sleep 2
    [ "$("$wine" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | grep -c 'KorvoSim3[0123] ')" = 4 ] && return 0
  done
  fail "the COM ports do not stay registered under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"
}
register_ports

# A firmware image the simulated part starts: its vector table (the stack at
# the end of 20 KiB of SRAM, the reset address just past the table), then
# bytes that differ from block to block (from seed $3, 7 unless given; $4
# bytes, 6000 unless given).
make_firmware() {
python3 - "$1" "$2" "${3:-7}" "${4:-6000}" <<'PY'
import random, sys
data = bytearray(random.Random(int(sys.argv[3])).randbytes(int(sys.argv[4])))
data[0:8] = bytes([0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08])
open(sys.argv[1], "wb").write(data)
lines = [":020000040800F2"]
for at in range(0, len(data), 16):
    chunk = data[at:at + 16]
    record = bytes([len(chunk), at >> 8, at & 0xFF, 0]) + chunk
    lines.append(":" + (record + bytes([-sum(record) & 0xFF])).hex().upper())
lines.append(":00000001FF")
open(sys.argv[2], "w").write("\r\n".join(lines) + "\r\n")
PY
}
make_firmware "$work/firmware.bin" "$work/firmware.hex"

# Whether the simulated part's flash (its dump, the whole flash) begins with
# the image ($2, $work/firmware.bin unless given).
flash_holds_image() {
  local image=${2:-$work/firmware.bin}
  [ -f "$1/flash.bin" ] && cmp -s -n "$(stat -c %s "$image")" "$1/flash.bin" "$image"
}

# Folders named outside any ANSI code page below a user folder named so too,
# in the prefix's C: drive: a firmware image in each (its own bytes), a raw
# pattern in each and a picture in the Greek one.
unicode_profile="Łukasz Żółć"
unicode_folders=(Łódź Ελληνικά 日本語)
unicode_downloads="$WINEPREFIX/drive_c/users/$unicode_profile/Downloads"
for i in "${!unicode_folders[@]}"; do
  folder=${unicode_folders[$i]}
  mkdir -p "$unicode_downloads/$folder"
  make_firmware "$work/firmware-$i.bin" "$unicode_downloads/$folder/$folder.hex" $((20 + i))
  python3 -c 'import random, sys; open(sys.argv[1], "wb").write(random.Random(int(sys.argv[2])).randbytes(1920 * 1080 * 3))' \
    "$unicode_downloads/$folder/$folder.bin" $((30 + i))
done
cp resources/Artwork/preview/pattern-7.png "$unicode_downloads/Ελληνικά/εικόνα.png"
# The Windows path of file $2 in folder $1 there.
unicode_winpath() { printf 'C:\\users\\%s\\Downloads\\%s\\%s' "$unicode_profile" "$1" "$2"; }

cli="$installed/korvo-cli.exe"
# The simulated generators restart, answer and take picture blocks at once:
# korvo-cli's waits for a real one are shortened to theirs (Wine hands the
# variable on to the Windows program).
run_cli() {
  KORVO_TIMINGS=bootloaderStartMs=100,bootQuietMs=300,blockPauseMs=0 \
    timeout 900 "$wine" "$cli" "$@" 2>"$work/cli-stderr.log" | tr -d '\r'
}

# --- korvo-cli, as installed.
ports=$(run_cli ports) || fail "korvo-cli ports exited with status $?"
for n in 31 32 33; do
  grep -q "^COM$n	" <<<"$ports" || fail "korvo-cli ports does not list COM$n: $ports"
done
step "korvo-cli ports lists the registered COM ports"

probe=$(run_cli probe --port COM31) || fail "korvo-cli probe exited with status $?: $probe"
grep -q "the generator answers" <<<"$probe" || fail "korvo-cli probe: $probe"
step "korvo-cli probe: $probe"

run_cli firmware --port COM32 "$(winpath "$work/firmware.hex")" >"$work/cli-firmware.log" ||
  fail "korvo-cli firmware exited with status $?: $(tail -n 3 "$work/cli-firmware.log")"
flash_holds_image "$work/gen32" || fail "after korvo-cli firmware the flash differs from the image"
probe=$(run_cli probe --port COM32) || fail "the generator does not answer after the update: $probe"
grep -q "the generator answers" <<<"$probe" || fail "after the update: $probe"
step "korvo-cli firmware: flash equal to the image, the generator answers ($(tail -n 1 "$work/cli-firmware.log"))"

# Two COM ports at once, each its own run on its own thread: both flashes
# hold the image, the summary has a row for each, the report a record each.
run_cli firmware --port COM32 --port COM30 --report "$(winpath "$work/two-ports.jsonl")" \
  "$(winpath "$work/firmware.hex")" >"$work/cli-two-ports.log" ||
  fail "korvo-cli firmware on COM32 and COM30 exited with status $?: $(tail -n 4 "$work/cli-two-ports.log")"
for n in 32 30; do
  flash_holds_image "$work/gen$n" || fail "after korvo-cli firmware on two ports the flash of COM$n differs from the image"
  grep -Eq "^COM$n +done +The generator runs the new firmware\. +[0-9]+:[0-9]{2}$" "$work/cli-two-ports.log" ||
    fail "no summary row for COM$n: $(tail -n 3 "$work/cli-two-ports.log")"
  grep -q "\"port\":\"COM$n\",.*\"outcome\":\"done\"" "$work/two-ports.jsonl" || fail "no record for COM$n"
done
grep -q "^2 generators: COM32, COM30$" "$work/cli-two-ports.log" || fail "korvo-cli did not take both ports"
step "korvo-cli firmware on COM32 and COM30 at once: both flashes equal to the image, a summary row and a record each"

run_cli pattern --port COM31 --position 3 "$(winpath resources/Artwork/preview/pattern-7.png)" \
  >"$work/cli-pattern.log" || fail "korvo-cli pattern exited with status $?: $(tail -n 3 "$work/cli-pattern.log")"
[ -f "$work/gen31/pattern-03.png" ] || fail "the generator received no whole picture for position 3"
grep -q preview "$work/gen31/transfers.log" || fail "the generator received no preview"
step "korvo-cli pattern: $(tail -n 1 "$work/cli-pattern.log")"

# --- korvo-cli with the files in the folders named in Polish, Greek and
# Japanese: the flash and the pictures the generators get are the files', and
# the output names the files as they are named.
for i in "${!unicode_folders[@]}"; do
  folder=${unicode_folders[$i]}
  file=$(unicode_winpath "$folder" "$folder.hex")
  run_cli firmware --port COM32 "$file" >"$work/cli-firmware-$i.log" ||
    fail "korvo-cli firmware $file exited with status $?: $(tail -n 3 "$work/cli-firmware-$i.log")"
  flash_holds_image "$work/gen32" "$work/firmware-$i.bin" || fail "after korvo-cli firmware $file the flash differs from it"
  grep -qF "$folder.hex" "$work/cli-firmware-$i.log" ||
    fail "korvo-cli firmware $file: the output does not name $folder.hex: $(head -n 3 "$work/cli-firmware-$i.log")"
  step "korvo-cli firmware $file: flash equal to the file ($(tail -n 1 "$work/cli-firmware-$i.log"))"

  position=$((4 + i))
  file=$(unicode_winpath "$folder" "$folder.bin")
  run_cli pattern --port COM31 --position "$position" "$file" >"$work/cli-pattern-$i.log" ||
    fail "korvo-cli pattern $file exited with status $?: $(tail -n 3 "$work/cli-pattern-$i.log")"
  cmp -s "$work/gen31/pattern-0$position.rgb" "$unicode_downloads/$folder/$folder.bin" ||
    fail "the picture the generator received for position $position is not $file"
  grep -qF "$folder.bin" "$work/cli-pattern-$i.log" ||
    fail "korvo-cli pattern $file: the output does not name $folder.bin: $(head -n 3 "$work/cli-pattern-$i.log")"
  step "korvo-cli pattern $file: the generator received the file's bytes ($(tail -n 1 "$work/cli-pattern-$i.log"))"
done
file=$(unicode_winpath Ελληνικά εικόνα.png)
run_cli pattern --port COM31 --position 7 "$file" >"$work/cli-pattern-png.log" ||
  fail "korvo-cli pattern $file exited with status $?: $(tail -n 3 "$work/cli-pattern-png.log")"
cmp -s "$work/gen31/pattern-07.rgb" "$work/gen31/pattern-03.rgb" ||
  fail "the picture from $file differs from the one of the same file at an ASCII path"
grep -qF "εικόνα.png" "$work/cli-pattern-png.log" || fail "korvo-cli pattern $file: the output does not name εικόνα.png"
step "korvo-cli pattern $file: the same picture as from the ASCII path"

# --- korvo-cli through network ports: the same runs as on COM ports, through
# Winsock to ser2net.
mkdir -p "$work/gen34" "$work/gen35" "$work/gen36"
start_peer com34 gen34 "$sim" --dump "$work/gen34"
start_peer com35 gen35 "$sim" --erase-ms 300 --dump "$work/gen35"
start_peer com36 gen36 "$sim" --pace 115200 --dump "$work/gen36"
start_ser2net net34 rfc2217 "$(peer_path gen34)"
start_ser2net net35 raw "$(peer_path gen35)"
start_ser2net net36 rfc2217 "$(peer_path gen36)"
rfc2217_port="rfc2217://127.0.0.1:${ser2net_port[net34]}"
raw_port="127.0.0.1:${ser2net_port[net35]}"
cut_port="rfc2217://127.0.0.1:${ser2net_port[net36]}"

run_cli firmware --port "$rfc2217_port" "$(winpath "$work/firmware.hex")" >"$work/cli-net-firmware.log" ||
  fail "korvo-cli firmware --port $rfc2217_port exited with status $?: $(tail -n 3 "$work/cli-net-firmware.log") $(tail -n 3 "$work/cli-stderr.log")"
flash_holds_image "$work/gen34" || fail "after korvo-cli firmware through $rfc2217_port the flash differs from the image"
probe=$(run_cli probe --port "$rfc2217_port") || fail "the generator does not answer through $rfc2217_port after the update: $probe"
grep -q "the generator answers" <<<"$probe" || fail "after the update through $rfc2217_port: $probe"
step "korvo-cli firmware through $rfc2217_port (ser2net): flash equal to the image ($(tail -n 1 "$work/cli-net-firmware.log"))"

run_cli pattern --port "$raw_port" --position 2 "$(winpath resources/Artwork/preview/pattern-7.png)" \
  >"$work/cli-net-pattern.log" || fail "korvo-cli pattern --port $raw_port exited with status $?: $(tail -n 3 "$work/cli-stderr.log")"
cmp -s "$work/gen35/pattern-02.rgb" "$work/gen31/pattern-03.rgb" ||
  fail "the picture the generator behind $raw_port received differs from the one sent over COM31"
step "korvo-cli pattern through the raw TCP port $raw_port (ser2net): the generator received the picture ($(tail -n 1 "$work/cli-net-pattern.log"))"

status=0
run_cli firmware --port "$raw_port" "$(winpath "$work/firmware.hex")" >"$work/cli-net-refusal.log" || status=$?
[ "$status" = 4 ] || fail "korvo-cli firmware over the raw port $raw_port: status $status, not 4"
refusal="korvo-cli: Firmware can't be updated over a raw TCP port: the bootloader needs the port's line settings changed, which a raw TCP port cannot do. Set the device server's port to RFC 2217 and use rfc2217://HOST:PORT. The generator is unchanged."
[ "$(tr -d '\r' <"$work/cli-stderr.log")" = "$refusal" ] ||
  fail "korvo-cli firmware over the raw port $raw_port said: $(cat "$work/cli-stderr.log")"
[ ! -f "$work/gen35/flash.bin" ] || ! flash_holds_image "$work/gen35" || fail "the generator behind the raw port got the firmware"
step "korvo-cli firmware over the raw port $raw_port: refused with the advice to use rfc2217://HOST:PORT (status 4)"

# The device server killed while the flash is written, then back: a second
# run with --bootloader finishes the update.
make_firmware "$work/firmware-cut.bin" "$work/firmware-cut.hex" 40 40960
KORVO_TIMINGS=bootloaderStartMs=100,bootQuietMs=300,blockPauseMs=0 \
  timeout 900 "$wine" "$cli" firmware --port "$cut_port" "$(winpath "$work/firmware-cut.hex")" \
  >"$work/cli-net-cut.out" 2>"$work/cli-net-cut.log" &
cut_pid=$!
file_holds "$work/cli-net-cut.out" "writing the flash: 30 %" 300 ||
  fail "korvo-cli firmware --port $cut_port did not get to 30 % of the write: $(tail -n 3 "$work/cli-net-cut.log")"
kill_ser2net net36
status=0
wait "$cut_pid" || status=$?
[ "$status" = 1 ] || fail "korvo-cli firmware with its device server killed mid-write: status $status, not 1"
! grep -q "writing the flash: 100 %" "$work/cli-net-cut.out" || fail "the write went on to 100 % without its device server"
grep -qF "korvo-cli firmware --bootloader --port $cut_port" "$work/cli-net-cut.log" ||
  fail "korvo-cli firmware with its device server killed does not say how to finish: $(tail -n 3 "$work/cli-net-cut.log")"
start_ser2net net36 rfc2217 "$(peer_path gen36)" "${ser2net_port[net36]}"
run_cli firmware --bootloader --port "$cut_port" "$(winpath "$work/firmware-cut.hex")" >"$work/cli-net-finish.log" ||
  fail "korvo-cli firmware --bootloader --port $cut_port exited with status $?: $(tail -n 3 "$work/cli-stderr.log")"
flash_holds_image "$work/gen36" "$work/firmware-cut.bin" || fail "after the second run the flash behind $cut_port differs from the image"
step "korvo-cli firmware through $cut_port: ser2net killed at 30 % of the write (status 1, the way to finish named), finished with --bootloader: flash equal to the image"

# --- Ctrl-C, Ctrl-Break and the console's closing, sent to the installed
# korvo-cli.exe during runs against simulated generators of its own
# (COM41 to COM44); it ends the wineserver too.
scripts/test-wine-console-events.sh "$linux_build" "$cli" ||
  fail "korvo-cli.exe on console control events (scripts/test-wine-console-events.sh)"
step "korvo-cli: Ctrl-C, Ctrl-Break and the console's closing stop a run or quit it with the state sentence"

# A console run leaves Wine's desktop without a display: the wizard would
# get no window. A new wineserver for the GUI.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true

# --- The installed wizard in a real window, driven from the keyboard (its
# mnemonics and focus order, which no font or screen size changes) and
# waiting on what it does: a window that appears or goes, a line in its log
# file, its picture that stops changing.
start_xvfb 1440x1600x24
# The id of the visible window named $1 (a pattern), waiting at most $2 s.
# A window that goes while xdotool looks through the tree fails its search
# (BadWindow): the search is made again.
window_named() {
  local found="" end=$((SECONDS + $2))
  while [ -z "$found" ] && [ "$SECONDS" -lt "$end" ]; do
    found=$(timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    [ -n "$found" ] || sleep 0.5
  done
  [ -n "$found" ] && echo "$found"
}
register_ports
# The wizard's log file, in %LOCALAPPDATA% of Wine's user (named after ours).
# korvo-cli wrote to the same file: the wizard's lines start a new one.
wizard_log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Korvo Setup/korvo-setup.log"
rm -f "$wizard_log"
"$wine" "$installed/korvo-setup.exe" >"$work/wizard.log" 2>&1 &
wizard_pid=$!
wine_pids+=("$wizard_pid")
window=$(window_named "^Korvo Updater" 120) ||
  fail "the wizard's window did not appear"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" 2>/dev/null || true

shot() {
  settled 20
  import -window "$window" "$shots/$1.png" || fail "no screenshot $1"
  step "screenshot $shots/$1.png"
}
# Waits (at most $3 seconds) until file $1 holds text $2.
wait_for() {
  file_holds "$1" "$2" "$3" && return 0
  shot "failed-waiting"
  fail "gave up waiting for '$2' in $1"
}

shot 1-welcome
# Help (F1) asks Windows to open the installed guide: the stand-in browser
# is started with its path, and no message box says it is missing.
xdotool key F1
file_holds "$viewer_dir/record-open.log" "user-guide.html" 60 ||
  fail "F1 in the wizard did not make Windows open the user guide (record-open.log: $(cat "$viewer_dir/record-open.log" 2>/dev/null))"
grep -qiF "\"${location%\\}\\user-guide.html\"" "$viewer_dir/record-open.log" ||
  fail "Help opened $(tail -n 1 "$viewer_dir/record-open.log"), not ${location%\\}\\user-guide.html"
wait_windows 1 "^Korvo Updater" 10
step "Help (F1) in the installed wizard had Windows open ${location%\\}\\user-guide.html"
xdotool key alt+n                                           # Next: the serial port page
shot 2-serial-port
xdotool type --delay 50 "COM33"                             # the port list: the wizard's generator
xdotool key Tab space                                       # Verify Serial Port
wait_for "$wizard_log" "the generator answers" 60
shot 3-serial-port-verified
xdotool key alt+n                                           # Next: the file page
settled 20
xdotool key Tab space                                       # Browse: Windows' file dialog
dialog=$(window_named "^Open File" 60) || fail "the file dialog did not open"
xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog" 2>/dev/null || true
settled 20
# The firmware in the Japanese folder, its path typed as Windows' own.
wizard_file=$(unicode_winpath 日本語 日本語.hex)
xdotool type --delay 20 "$wizard_file"
xdotool key Return
wait_windows 0 "^Open File" 30
shot 4-select-file
# Once a file is chosen, the focus is on Commit, which has no mnemonic.
xdotool key Return
shot 5-firmware
xdotool key Tab space                                       # Start, after "Verify after writing"
wait_for "$wizard_log" "Loaded Successfully" 180
shot 6-firmware-done
flash_holds_image "$work/gen33" "$work/firmware-2.bin" || fail "after the wizard's update the flash differs from $wizard_file"
xdotool key alt+n                                           # Next: the Finish page
shot 7-finish
xdotool key alt+f                                           # Finish
for _ in $(seq 100); do kill -0 "$wizard_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wizard_pid" 2>/dev/null && fail "the wizard did not close on Finish"
step "the installed wizard updated the firmware on COM33 from $wizard_file (Verify, file, Commit, Start, Finish)"

# --- The wizard again, for the pattern page: the picture in the Greek
# folder to position 0 of the generator on COM31.
rm -f "$wizard_log"
"$wine" "$installed/korvo-setup.exe" >>"$work/wizard.log" 2>&1 &
wizard_pid=$!
wine_pids+=("$wizard_pid")
window=$(timeout 120 xdotool search --sync --onlyvisible --name "^Korvo Updater" | head -n 1) ||
  fail "the wizard's window did not appear a second time"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" 2>/dev/null || true
settled 20
xdotool key alt+n                                           # Next: the serial port page
settled 20
xdotool type --delay 50 "COM31"
xdotool key Tab space                                       # Verify Serial Port
wait_for "$wizard_log" "the generator answers" 60
xdotool key alt+n                                           # Next: the file page
settled 20
xdotool key Tab space                                       # Browse
dialog=$(window_named "^Open File" 60) || fail "the file dialog did not open"
xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog" 2>/dev/null || true
settled 20
xdotool type --delay 20 "$(unicode_winpath Ελληνικά εικόνα.png)"
xdotool key Return
wait_windows 0 "^Open File" 30
shot 8-select-picture
xdotool key Return                                          # Commit: the pattern page
settled 20
xdotool key Tab space                                       # position 0
shot 9-load-bitmap
xdotool key Tab space                                       # Start
wait_for "$wizard_log" "writing image data" 60
# The bar moves while the picture goes: taken as it is.
import -window "$window" "$shots/10-pattern-running.png" || fail "no screenshot 10-pattern-running"
step "screenshot $shots/10-pattern-running.png"
wait_for "$wizard_log" "has been installed" 300
shot 11-pattern-installed
[ -f "$work/gen31/pattern-00.png" ] || fail "the generator received no whole picture for position 0 from the wizard"
xdotool key alt+n                                           # Next: the Finish page
shot 12-finish-pattern
xdotool key alt+f                                           # Finish
for _ in $(seq 100); do kill -0 "$wizard_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wizard_pid" 2>/dev/null && fail "the wizard did not close on Finish after the pattern"
step "the installed wizard replaced pattern 0 on COM31 from εικόνα.png"

# --- The installed wizard again: the raw network port given in
# KORVO_VIRTUAL_PORTS (named by its port name) is on its serial page's list,
# typed there it is chosen, and Verify finds the generator behind it.
rm -f "$wizard_log"
KORVO_VIRTUAL_PORTS="$raw_port" "$wine" "$installed/korvo-setup.exe" >"$work/wizard-net.log" 2>&1 &
wizard_pid=$!
wine_pids+=("$wizard_pid")
window=$(window_named "^Korvo Updater" 120) ||
  fail "the wizard's window did not appear again"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" 2>/dev/null || true
settled 20
xdotool key alt+n                                           # Next: the serial port page
settled 20
xdotool type --delay 50 "$raw_port"                         # the port list: the network port
xdotool key Tab space                                       # Verify Serial Port
wait_for "$wizard_log" "the generator answers on $raw_port" 60
shot network-port-verified
kill "$wizard_pid" 2>/dev/null || true
step "the installed wizard's serial page verified the generator behind the network port $raw_port"
"$wineserver" -k 2>/dev/null || true
unset DISPLAY

# --- The uninstaller, silently: nothing of the program is left.
uninstaller=$(sed 's/^"\([^"]*\)".*/\1/' <<<"$quiet_uninstall")
"$wine" "$uninstaller" /S >>"$work/uninstall.log" 2>&1 || fail "the uninstaller exited with status $?"
"$wineserver" -w
[ ! -e "$installed" ] || fail "the install folder is still there: $(find "$installed" | head)"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
[ ! -e "$guide_shortcut" ] || fail "the user guide's Start-menu entry is still there"
[ -z "$(regvalue "$key" DisplayName)" ] || fail "the uninstall entry is still there"
step "uninstalled silently: no file, shortcut or uninstall entry left"
step "all Windows program checks passed in $(($(date +%s) - started)) s"
