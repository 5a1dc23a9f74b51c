#!/usr/bin/env bash
# Puts into a Windows program folder every DLL its programs and plugins load,
# found by walking their import tables (objdump -p), and the DLLs those load,
# until none is missing:
#
#   scripts/place-windows-dlls.sh PROGRAM_DIR QT_DIR
#
# Qt's DLLs (Qt5*.dll) come from QT_DIR/bin only; every other DLL from
# mingw-w64's runtime only: the posix compiler's folder (libgcc_s_seh-1.dll,
# libstdc++-6.dll) and the runtime package's (/usr/x86_64-w64-mingw32/lib:
# libwinpthread-1.dll). Windows' own DLLs, by a list of their names, stay
# out. A DLL that is none of these stops it with the name of what needs it:
# a program folder that Windows cannot start is never made. Each DLL is
# copied once, to the top of the folder, where Windows looks first.
set -euo pipefail
me=place-windows-dlls.sh
die() { echo "$me: $*" >&2; exit 1; }
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM_DIR QT_DIR" >&2; exit 2; }
program=$1
qt=$2
[ -d "$program" ] || die "$program is not a folder"
program=$(cd "$program" && pwd)
[ -d "$qt/bin" ] || die "$qt has no bin folder: give the Qt for Windows folder"

gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
runtime=("$gcc_dir" /usr/x86_64-w64-mingw32/lib)

# Windows' own DLLs (in lower case), which every Windows has in System32.
windows_dlls=" advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll d2d1.dll
  d3d9.dll d3d11.dll d3d12.dll dbghelp.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll
  gdiplus.dll hid.dll imm32.dll iphlpapi.dll kernel32.dll mpr.dll msimg32.dll msvcrt.dll
  netapi32.dll ntdll.dll ole32.dll oleaut32.dll opengl32.dll powrprof.dll psapi.dll rpcrt4.dll
  secur32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll ucrtbase.dll user32.dll userenv.dll
  usp10.dll uxtheme.dll version.dll winhttp.dll wininet.dll winmm.dll winspool.drv ws2_32.dll
  wsock32.dll wtsapi32.dll "
windows_dll() {
  local lower=${1,,}
  [[ $windows_dlls == *[[:space:]]"$lower"[[:space:]]* || $lower == api-ms-win-* || $lower == ext-ms-* ]]
}

# The file DLL comes from, or nothing.
source_of() {
  case $1 in
    Qt5*.dll) [ ! -f "$qt/bin/$1" ] || echo "$qt/bin/$1" ;;
    *)
      for dir in "${runtime[@]}"; do
        if [ -f "$dir/$1" ]; then echo "$dir/$1"; return; fi
      done
      ;;
  esac
}

imports() {
  local dump
  dump=$(x86_64-w64-mingw32-objdump -p "$1") || die "$1 is not a Windows program or DLL"
  [[ $dump == *"file format pei-x86-64"* ]] || die "$1 is not a 64-bit Windows program or DLL"
  sed -n 's/^\s*DLL Name: //p' <<<"$dump"
}

declare -A placed=()
queue=()
while IFS= read -r -d '' pe; do queue+=("$pe"); done \
  < <(find "$program" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | LC_ALL=C sort -z)
# Windows finds a DLL beside the program, not in the plugin folders.
for pe in "${queue[@]}"; do
  [ "$(dirname "$pe")" != "$program" ] || placed[$(basename "${pe,,}")]=here
done
[ ${#queue[@]} -gt 0 ] || die "$program holds no program"

copied=0
while [ ${#queue[@]} -gt 0 ]; do
  pe=${queue[0]}
  queue=("${queue[@]:1}")
  names=$(imports "$pe") || exit 1
  for dll in $names; do
    [ -z "${placed[${dll,,}]:-}" ] || continue
    if windows_dll "$dll"; then placed[${dll,,}]=windows; continue; fi
    from=$(source_of "$dll")
    [ -n "$from" ] || die "${pe#"$program"/} needs $dll, which is not one of Windows' own DLLs and is in neither Qt ($qt/bin) nor mingw-w64's runtime (${runtime[*]}): cannot place it"
    cp "$from" "$program/$dll"
    placed[${dll,,}]=$from
    queue+=("$program/$dll")
    copied=$((copied + 1))
  done
done
echo "$me: $copied DLLs placed in $program"
