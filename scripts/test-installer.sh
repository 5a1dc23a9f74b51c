#!/usr/bin/env bash
# Tests the Windows installer under Wine, silently, in a fresh Wine prefix:
#
#   scripts/test-installer.sh [PROGRAM_DIR]
#
# PROGRAM_DIR is a ready Windows program folder (as for make-installer.sh);
# without it a stand-in is compiled with mingw-w64: two tiny programs (the GUI
# one with the program's icon), a few DLLs and the Qt plugin folders.
# From it three installers are built into a temporary folder:
#   old       1.0.0, the program plus files that a later version drops
#   new       1.0.1, the program as it is
#   standard  1.0.1 built with -DKORVO_TEST_STANDARD_USER, which takes the
#             paths of a user without administrator rights (under Wine the
#             user always is one)
# and checked: installing for all users (the default for an administrator),
# with its Start-menu entries (the program and its user guide), upgrading
# in place, neither upgrading nor uninstalling while a file of the
# program (new or old) is in use, uninstalling with the registered QuietUninstallString
# while files of the user's own stay, installing for the current user, moving
# an installation with /D=, and the refusals (/ALLUSERS without rights, both
# switches, an all-users uninstallation without rights); then an installation
# for the other mode (current user or all users): replaced (not while its
# program is in use), kept with /KEEPOTHER, not replaced silently without the
# rights it needs, and a registration of it whose folder is gone removed.
#
# KORVO_INSTALLER_WINEPREFIX names the Wine prefix (default: one in the
# temporary folder; it is made anew, so give a folder that may be deleted).
set -euo pipefail

me=test-installer.sh
here=$(cd "$(dirname "$0")/../packaging/windows" && pwd)
fail() { echo "$me: FAILED: $*" >&2; exit 1; }
step_start=0
step() {
  local now
  now=$(date +%s%N)
  if [ "$step_start" != 0 ]; then
    local tenths=$(((now - step_start) / 100000000))
    echo "$me:   ($((tenths / 10)).$((tenths % 10)) s)"
  fi
  step_start=$now
  echo "$me: $*"
}

for tool in wine wineserver makensis x86_64-w64-mingw32-gcc; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d)
export WINEPREFIX=${KORVO_INSTALLER_WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --------------------------------------------------------------- installers

# Holds a file open, as a running program holds its files, until the file
# C:\korvo-test-unlock appears.
src=$work/src
mkdir -p "$src"
cat >"$src/lock.c" <<'EOF'
#include <windows.h>
#include <stdio.h>
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  puts("locked");
  fflush(stdout);
  for (int i = 0; i < 1200 && GetFileAttributesA("C:\\korvo-test-unlock") == INVALID_FILE_ATTRIBUTES; i++)
    Sleep(100);
  return 0;
}
EOF
x86_64-w64-mingw32-gcc -O2 "$src/lock.c" -o "$src/lock.exe"

if [ $# -ge 1 ]; then
  program=$(cd "$1" && pwd)
else
  step "compiling a stand-in program folder"
  program=$work/program
  mkdir -p "$program"/{platforms,styles,imageformats,translations}
  printf '#include <windows.h>\nint WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d) { return 0; }\n' >"$src/gui.c"
  printf '#include <stdio.h>\nint main(void) { puts("korvo-cli"); return 0; }\n' >"$src/cli.c"
  printf '__declspec(dllexport) int stand_in(void) { return 1; }\n' >"$src/dll.c"
  printf 'IDI_ICON1 ICON "%s"\n' "$(cd "$here/../../resources" && pwd)/korvo-setup.ico" >"$src/gui.rc"
  x86_64-w64-mingw32-windres "$src/gui.rc" -O coff -o "$src/res.o"
  x86_64-w64-mingw32-gcc -O2 -mwindows "$src/gui.c" "$src/res.o" -o "$program/korvo-setup.exe"
  x86_64-w64-mingw32-gcc -O2 "$src/cli.c" -o "$program/korvo-cli.exe"
  x86_64-w64-mingw32-gcc -O2 -shared "$src/dll.c" -o "$src/stand-in.dll"
  for dll in Qt5Core Qt5Gui Qt5Widgets Qt5SerialPort libstdc++-6 libgcc_s_seh-1 libwinpthread-1 \
    platforms/qwindows styles/qwindowsvistastyle imageformats/qico; do
    cp "$src/stand-in.dll" "$program/$dll.dll"
  done
  printf '[Paths]\nPrefix = .\n' >"$program/qt.conf"
  printf '<!DOCTYPE html>\n<title>Korvo Setup user guide</title>\n' >"$program/user-guide.html"
  head -c 200000 /dev/urandom >"$program/translations/qt_de.qm"
  echo stand-in >"$program/translations/qt_fr.qm"
fi

step "building the installers"
old_program=$work/old-program
cp -rL "$program" "$old_program"
mkdir -p "$old_program/legacy/nested"
echo dropped >"$old_program/legacy/nested/old-plugin.dll"
echo dropped >"$old_program/old-notes.txt"
old=$work/out/old-setup.exe
new=$work/out/new-setup.exe
standard=$work/out/standard-setup.exe
"$here/make-installer.sh" "$old_program" 1.0.0 "$old"
"$here/make-installer.sh" "$program" 1.0.1 "$new"
KORVO_NSIS_DEFINES=-DKORVO_TEST_STANDARD_USER "$here/make-installer.sh" "$program" 1.0.1 "$standard"

# --------------------------------------------------------------- helpers

# Runs a Windows program and waits for every process it started (the
# uninstaller copies itself to a temporary folder and returns at once).
# Sets $status.
run() {
  run_nowait "$@"
  timeout 300 wineserver -w || true
}
run_nowait() {
  status=0
  timeout 300 wine "$@" >>"$work/wine.log" 2>&1 || status=$?
}
# Runs a Windows command line as written (wine would quote an argument with
# a space, and neither /D= nor _?= may be quoted) from a batch file, which
# waits for it and passes on its exit status. Sets $status.
run_line() {
  write_batch "$1"
  run cmd /c 'C:\korvo-test.bat'
}
write_batch() {
  printf '@%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$1" >"$WINEPREFIX/drive_c/korvo-test.bat"
}
expect_status() {
  [ "$status" = "$1" ] || fail "$2: exit status $status, expected $1 (log: $(tail -5 "$work/wine.log"))"
}

# A Windows path C:\... as a path on this machine.
unix_path() {
  local p=${1#[Cc]:}
  printf '%s/drive_c%s' "$WINEPREFIX" "${p//\\//}"
}

key='Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvoSetup'
# The values of the uninstall key under ROOT (HKLM or HKCU), one a line.
reg_values() {
  wine reg query "$1\\$key" 2>/dev/null | tr -d '\r' || true
}
# The value NAME in the output of reg_values.
value_of() {
  printf '%s\n' "$1" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
expect_no_key() {
  if wine reg query "$1\\$key" >/dev/null 2>&1; then fail "$1\\$key is still there"; fi
}

# The files under DIR, relative, sorted.
list_files() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort)
}
# DIR holds exactly the files of PROGRAM plus the uninstaller and its mode file.
expect_program() {
  local dir=$1 program=$2
  [ -d "$dir" ] || fail "$dir was not made"
  diff <(list_files "$dir") <({ list_files "$program"; printf '%s\n' korvo-uninstall.exe korvo-uninstall.ini; } | LC_ALL=C sort) ||
    fail "$dir does not hold exactly the program"
  grep -q "^Mode=$3" "$dir/korvo-uninstall.ini" || fail "$dir/korvo-uninstall.ini does not say Mode=$3"
}

# Holds the Windows file PATH open in the background, as a running program
# would, until unlock. Meanwhile nothing may wait for every Wine process
# (run_nowait, not run): the lock is one.
lock() {
  rm -f "$WINEPREFIX/drive_c/korvo-test-unlock" "$work/lock.log"
  wine "$src/lock.exe" "$1" >"$work/lock.log" 2>&1 &
  for _ in $(seq 300); do
    grep -q locked "$work/lock.log" 2>/dev/null && return
    sleep 0.1
  done
  fail "$1 could not be locked"
}
unlock() {
  touch "$WINEPREFIX/drive_c/korvo-test-unlock"
  timeout 300 wineserver -w || true
}

# Files of the user's own in the all-users folder, which no upgrade or
# uninstallation may touch: put there, and taken away (checked) to compare the
# folder with the program.
own_files=(my-notes.txt platforms/my-plugin.dll)
put_own_files() {
  for file in "${own_files[@]}"; do
    echo mine >"$all_dir/$file"
  done
}
take_own_files() {
  for file in "${own_files[@]}"; do
    [ "$(cat "$all_dir/$file" 2>/dev/null)" = mine ] || fail "the user's own $all_dir/$file was removed or changed"
    rm "$all_dir/$file"
  done
}

# The registration under ROOT describes an installation of VERSION in the
# Windows folder WINDIR.
expect_key() {
  local root=$1 windir=$2 version=$3 values size
  values=$(reg_values "$root")
  [ -n "$values" ] || fail "no $root\\$key"
  [ "$(value_of "$values" DisplayName)" = "Korvo Setup" ] || fail "$root DisplayName"
  [ "$(value_of "$values" DisplayVersion)" = "$version" ] || fail "$root DisplayVersion is not $version"
  [ "$(value_of "$values" Publisher)" = "Korvo" ] || fail "$root Publisher"
  [ "$(value_of "$values" DisplayIcon)" = "$windir\\korvo-setup.exe,0" ] || fail "$root DisplayIcon"
  [ "$(value_of "$values" InstallLocation)" = "$windir" ] || fail "$root InstallLocation"
  [ "$(value_of "$values" UninstallString)" = "\"$windir\\korvo-uninstall.exe\"" ] || fail "$root UninstallString"
  [ "$(value_of "$values" QuietUninstallString)" = "\"$windir\\korvo-uninstall.exe\" /S" ] ||
    fail "$root QuietUninstallString"
  [ "$(value_of "$values" NoModify)" = 0x1 ] || fail "$root NoModify"
  [ "$(value_of "$values" NoRepair)" = 0x1 ] || fail "$root NoRepair"
  size=$(value_of "$values" EstimatedSize)
  if [ -z "$size" ] || [ "$((size))" -le 0 ]; then fail "$root EstimatedSize is '$size'"; fi
}

# Runs the QuietUninstallString registered under ROOT ("C:\...\x.exe" /S).
quiet_uninstall() {
  local line exe args
  line=$(value_of "$(reg_values "$1")" QuietUninstallString)
  [ -n "$line" ] || fail "no QuietUninstallString under $1"
  exe=$(printf '%s' "$line" | sed -n 's/^"\([^"]*\)".*/\1/p')
  args=$(printf '%s' "$line" | sed -n 's/^"[^"]*" *//p')
  # shellcheck disable=SC2086 # the arguments of the registered command
  run "$exe" $args
}

# The Start-menu entries in $1 (the program's and its guide's) lead into the
# installation folder $2.
expect_shortcut() {
  [ -f "$1/Korvo Setup.lnk" ] || fail "no shortcut $1/Korvo Setup.lnk"
  strings -el "$1/Korvo Setup.lnk" | grep -qiF "$2\\korvo-setup.exe" ||
    fail "the shortcut does not point to $2\\korvo-setup.exe"
  [ -f "$1/Korvo Setup User Guide.lnk" ] || fail "no shortcut $1/Korvo Setup User Guide.lnk"
  # Without an icon of its own, the link names its target in ANSI only.
  { strings -el "$1/Korvo Setup User Guide.lnk"; strings "$1/Korvo Setup User Guide.lnk"; } |
    grep -qiF "$2\\user-guide.html" ||
    fail "the guide's shortcut does not point to $2\\user-guide.html"
}
# Neither entry is left in $1.
expect_no_shortcut() {
  [ ! -e "$1/Korvo Setup.lnk" ] || fail "the shortcut in $1 is still there"
  [ ! -e "$1/Korvo Setup User Guide.lnk" ] || fail "the guide's shortcut in $1 is still there"
}

# --------------------------------------------------------------- the tests

step "making the Wine prefix $WINEPREFIX"
rm -rf "$WINEPREFIX"
timeout 300 wine wineboot --init >>"$work/wine.log" 2>&1 || fail "wineboot"
timeout 300 wineserver -w || true

user_name=$(wine cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')
[ -n "$user_name" ] || fail "cannot ask Wine for the user name"
all_dir_win='C:\Program Files\Korvo Setup'
user_dir_win="C:\\users\\$user_name\\AppData\\Local\\Programs\\Korvo Setup"
all_dir=$(unix_path "$all_dir_win")
user_dir=$(unix_path "$user_dir_win")
all_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
user_menu="$WINEPREFIX/drive_c/users/$user_name/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"

step "all users (the default of an administrator): silent install of 1.0.0"
run "$old" /S
expect_status 0 "install"
expect_program "$all_dir" "$old_program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.0
expect_no_key HKCU
expect_shortcut "$all_menu" "$all_dir_win"

step "all users: with a file of 1.0.0 that 1.0.1 drops in use, the upgrade stops before touching anything"
lock "$all_dir_win\legacy\nested\old-plugin.dll"
run_nowait "$new" /S
expect_status 2 "upgrade while a file of the earlier version is in use"
unlock
expect_program "$all_dir" "$old_program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.0

step "all users: upgrade in place to 1.0.1, with files of the user's own in the folder"
put_own_files
run "$new" /S
expect_status 0 "upgrade"
take_own_files
expect_program "$all_dir" "$program" AllUsers
[ ! -e "$all_dir/legacy" ] || fail "the folder dropped in 1.0.1 is still there"
expect_key HKLM "$all_dir_win" 1.0.1
expect_shortcut "$all_menu" "$all_dir_win"
put_own_files

step "all users: with korvo-setup.exe in use, upgrade and uninstall stop before touching anything"
lock "$all_dir_win\korvo-setup.exe"
run_nowait "$new" /S
expect_status 2 "upgrade while a file is in use"
write_batch "\"$all_dir_win\\korvo-uninstall.exe\" /S _?=$all_dir_win"
run_nowait cmd /c 'C:\korvo-test.bat'
expect_status 2 "uninstall while a file is in use"
unlock
take_own_files
expect_program "$all_dir" "$program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.1
expect_shortcut "$all_menu" "$all_dir_win"
put_own_files

step "all users: silent uninstall with the QuietUninstallString"
quiet_uninstall HKLM
expect_status 0 "uninstall"
[ "$(list_files "$all_dir" | tr '\n' ' ')" = "my-notes.txt platforms/my-plugin.dll " ] ||
  fail "after the uninstallation $all_dir holds: $(list_files "$all_dir" | tr '\n' ' ')"
[ "$(cd "$all_dir" && find . -mindepth 1 -type d -printf '%P ')" = "platforms " ] ||
  fail "after the uninstallation $all_dir has folders: $(cd "$all_dir" && find . -mindepth 1 -type d -printf '%P ')"
expect_no_shortcut "$all_menu"
expect_no_key HKLM
rm -r "$all_dir"

step "current user (/CURRENTUSER): silent install"
run "$new" /S /CURRENTUSER
expect_status 0 "install"
expect_program "$user_dir" "$program" CurrentUser
expect_key HKCU "$user_dir_win" 1.0.1
expect_no_key HKLM
expect_shortcut "$user_menu" "$user_dir_win"
[ ! -e "$all_dir" ] || fail "$all_dir was made"

step "current user: moving the installation with /D= to a folder with a space"
cp "$new" "$WINEPREFIX/drive_c/korvo-new-setup.exe"
moved_win='C:\Korvo Test\app'
moved=$(unix_path "$moved_win")
run_line "C:\\korvo-new-setup.exe /S /CURRENTUSER /D=$moved_win"
expect_status 0 "install with /D="
expect_program "$moved" "$program" CurrentUser
[ ! -e "$user_dir" ] || fail "the earlier installation in $user_dir is still there"
expect_key HKCU "$moved_win" 1.0.1
expect_shortcut "$user_menu" "$moved_win"

step "current user: silent uninstall with the QuietUninstallString"
quiet_uninstall HKCU
expect_status 0 "uninstall"
[ ! -e "$moved" ] || fail "$moved is still there"
expect_no_shortcut "$user_menu"
expect_no_key HKCU

step "refusals: /ALLUSERS and /CURRENTUSER together; /ALLUSERS without administrator rights"
run "$new" /S /ALLUSERS /CURRENTUSER
expect_status 2 "both switches"
run "$standard" /S /ALLUSERS
# 740 (ERROR_ELEVATION_REQUIRED), of which Wine passes on the low byte.
expect_status $((740 % 256)) "/ALLUSERS without administrator rights"
if [ -e "$all_dir" ] || [ -e "$user_dir" ]; then fail "a refused installation wrote files"; fi
expect_no_key HKLM
expect_no_key HKCU

step "standard user, no switch: silent install for the current user"
run "$standard" /S
expect_status 0 "install"
expect_program "$user_dir" "$program" CurrentUser
expect_key HKCU "$user_dir_win" 1.0.1
cp "$user_dir/korvo-uninstall.exe" "$work/standard-uninstall.exe"
quiet_uninstall HKCU
expect_status 0 "uninstall"
[ ! -e "$user_dir" ] || fail "$user_dir is still there"
expect_no_key HKCU

step "an all-users installation cannot be uninstalled silently without administrator rights"
run "$new" /S /ALLUSERS
expect_status 0 "install"
cp "$all_dir/korvo-uninstall.exe" "$work/uninstall.exe"
cp "$work/standard-uninstall.exe" "$all_dir/korvo-uninstall.exe"
# Run in place (_?=) for its exit status: started normally, an uninstaller
# starts a copy of itself and returns 0 at once.
run_line "\"$all_dir_win\\korvo-uninstall.exe\" /S _?=$all_dir_win"
expect_status $((740 % 256)) "uninstall without administrator rights"
cp "$work/uninstall.exe" "$all_dir/korvo-uninstall.exe"
expect_program "$all_dir" "$program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.1
quiet_uninstall HKLM
expect_status 0 "uninstall"
[ ! -e "$all_dir" ] || fail "$all_dir is still there"
expect_no_key HKLM

# An installation for the other mode is replaced (or kept) so that Apps
# lists one Korvo Setup.
expect_gone() { # DIR WINDIR MENU ROOT: nothing is left of the installation there
  [ ! -e "$1" ] || fail "$1 is still there"
  expect_no_shortcut "$3"
  expect_no_key "$4"
}

step "the other mode: an installation for the current user is replaced by one for all users"
run "$new" /S /CURRENTUSER
expect_status 0 "install for the current user"
expect_key HKCU "$user_dir_win" 1.0.1
lock "$user_dir_win\korvo-setup.exe"
run_nowait "$new" /S
expect_status 2 "replacing an installation whose program is in use"
unlock
expect_program "$user_dir" "$program" CurrentUser
expect_key HKCU "$user_dir_win" 1.0.1
[ ! -e "$all_dir" ] || fail "the stopped replacement wrote $all_dir"
expect_no_key HKLM
run "$new" /S
expect_status 0 "install for all users over one for the current user"
expect_program "$all_dir" "$program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.1
expect_shortcut "$all_menu" "$all_dir_win"
expect_gone "$user_dir" "$user_dir_win" "$user_menu" HKCU

step "the other mode: an installation for all users is replaced by one for the current user (an administrator's /CURRENTUSER)"
run "$new" /S /CURRENTUSER
expect_status 0 "install for the current user over one for all users"
expect_program "$user_dir" "$program" CurrentUser
expect_key HKCU "$user_dir_win" 1.0.1
expect_shortcut "$user_menu" "$user_dir_win"
expect_gone "$all_dir" "$all_dir_win" "$all_menu" HKLM

step "the other mode: /KEEPOTHER keeps it"
run "$new" /S /ALLUSERS /KEEPOTHER
expect_status 0 "install for all users beside one for the current user"
expect_program "$all_dir" "$program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.1
expect_program "$user_dir" "$program" CurrentUser
expect_key HKCU "$user_dir_win" 1.0.1
quiet_uninstall HKCU
expect_status 0 "uninstall for the current user"
expect_gone "$user_dir" "$user_dir_win" "$user_menu" HKCU
expect_program "$all_dir" "$program" AllUsers

step "the other mode: without administrator rights an installation for all users is not replaced silently"
run "$standard" /S
expect_status $((740 % 256)) "replacing an installation for all users without administrator rights"
expect_program "$all_dir" "$program" AllUsers
expect_key HKLM "$all_dir_win" 1.0.1
[ ! -e "$user_dir" ] || fail "the refused installation wrote $user_dir"
expect_no_key HKCU
run "$standard" /S /KEEPOTHER
expect_status 0 "install for the current user beside one for all users, without administrator rights"
expect_program "$user_dir" "$program" CurrentUser
expect_key HKCU "$user_dir_win" 1.0.1
expect_key HKLM "$all_dir_win" 1.0.1
quiet_uninstall HKCU
expect_status 0 "uninstall for the current user"
quiet_uninstall HKLM
expect_status 0 "uninstall for all users"
expect_gone "$user_dir" "$user_dir_win" "$user_menu" HKCU
expect_gone "$all_dir" "$all_dir_win" "$all_menu" HKLM

step "the other mode: a registration whose folder is gone is removed"
wine reg add "HKCU\\$key" /v DisplayName /d "Korvo Setup" /f >>"$work/wine.log" 2>&1
wine reg add "HKCU\\$key" /v InstallLocation /d 'C:\Korvo Gone' /f >>"$work/wine.log" 2>&1
[ -n "$(reg_values HKCU)" ] || fail "could not write the stale registration"
run "$new" /S
expect_status 0 "install for all users over a stale registration for the current user"
expect_no_key HKCU
expect_key HKLM "$all_dir_win" 1.0.1
quiet_uninstall HKLM
expect_status 0 "uninstall for all users"
expect_gone "$all_dir" "$all_dir_win" "$all_menu" HKLM

step "done"
echo "$me: the installer passed every check"
