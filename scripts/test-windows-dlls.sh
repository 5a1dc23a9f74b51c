#!/usr/bin/env bash
# Tests scripts/place-windows-dlls.sh on stand-in program folders compiled
# here with mingw-w64 (a program and a plugin linked against a stand-in
# Qt5Core.dll, a C++ DLL that loads the posix compiler's runtime): the DLLs
# placed are those the import tables name, each from its own tree (Qt's from
# Qt's folder, the runtime from mingw-w64's, never a copy lying in Qt's
# folder), Windows' own stay out, and a DLL it cannot place stops it with
# what needs it.
#
#   scripts/test-windows-dlls.sh
set -euo pipefail
cd "$(dirname "$0")/.."
me=test-windows-dlls.sh
fail() { echo "$me: FAILED: $*" >&2; exit 1; }
say() { echo "$me: $*"; }
place=$PWD/scripts/place-windows-dlls.sh

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")

# ------------------------------------------------------------ stand-ins

src=$work/src
mkdir -p "$src"
cat >"$src/core.cpp" <<'EOF'
#include <string>
#include <thread>
extern "C" __declspec(dllexport) int core_size(const char *text) {
  int n = 0;
  std::thread([&] { n = static_cast<int>(std::string(text).size()); }).join();
  return n;
}
EOF
printf 'int core_size(const char *);\nint main(void) { return core_size("x") - 1; }\n' >"$src/main.c"
printf 'int core_size(const char *);\n__declspec(dllexport) int plugin(void) { return core_size("y"); }\n' >"$src/plugin.c"
printf 'int core_size(const char *);\nint other(void);\n__declspec(dllexport) int plugin(void) { return core_size("y") + other(); }\n' \
  >"$src/gui-plugin.c"
printf '__declspec(dllexport) int other(void) { return 2; }\n' >"$src/other.c"
printf 'int other(void);\nint main(void) { return other() - 2; }\n' >"$src/needs-other.c"

qt=$work/qt
mkdir -p "$qt/bin" "$src/gui" "$src/missing"
x86_64-w64-mingw32-g++-posix -O2 -shared "$src/core.cpp" -o "$qt/bin/Qt5Core.dll" -Wl,--out-implib,"$src/libQt5Core.a"
x86_64-w64-mingw32-gcc-posix -O2 -shared "$src/other.c" -o "$src/gui/Qt5Gui.dll" -Wl,--out-implib,"$src/libQt5Gui.a"
x86_64-w64-mingw32-gcc-posix -O2 -shared "$src/other.c" -o "$src/missing/libmissing.dll" -Wl,--out-implib,"$src/libmissing.a"
x86_64-w64-mingw32-gcc-posix -O2 "$src/main.c" "$src/libQt5Core.a" -o "$src/korvo-setup.exe"
x86_64-w64-mingw32-gcc-posix -O2 -shared "$src/plugin.c" "$src/libQt5Core.a" -o "$src/qwindows.dll"
x86_64-w64-mingw32-gcc-posix -O2 -shared "$src/gui-plugin.c" "$src/libQt5Core.a" "$src/libQt5Gui.a" -o "$src/qgui.dll"
x86_64-w64-mingw32-gcc-posix -O2 "$src/needs-other.c" "$src/libmissing.a" -o "$src/korvo-cli.exe"

# A program folder: korvo-setup.exe and platforms/qwindows.dll, plus the
# files named after it.
folder() {
  local dir=$work/program-$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir/platforms"
  cp "$src/korvo-setup.exe" "$dir/"
  cp "$src/qwindows.dll" "$dir/platforms/"
  for f in "$@"; do cp "$src/${f##*:}" "$dir/${f%%:*}"; done
  printf '%s' "$dir"
}
status=0
run() { status=0; "$place" "$@" >"$work/out" 2>&1 || status=$?; out=$(cat "$work/out"); }
top_dlls() { (cd "$1" && find . -maxdepth 1 -iname '*.dll' -printf '%P\n' | LC_ALL=C sort | tr '\n' ' '); }

# ------------------------------------------------------------ the tests

say "every DLL the import tables name, each from its own tree"
dir=$(folder good)
run "$dir" "$qt"
[ "$status" = 0 ] || fail "the stand-in folder: exit status $status: $out"
[ "$(top_dlls "$dir")" = "Qt5Core.dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll " ] ||
  fail "placed: $(top_dlls "$dir")"
cmp -s "$dir/Qt5Core.dll" "$qt/bin/Qt5Core.dll" || fail "Qt5Core.dll is not Qt's"
cmp -s "$dir/libgcc_s_seh-1.dll" "$gcc_dir/libgcc_s_seh-1.dll" || fail "libgcc_s_seh-1.dll is not the compiler's"
cmp -s "$dir/libstdc++-6.dll" "$gcc_dir/libstdc++-6.dll" || fail "libstdc++-6.dll is not the compiler's"
cmp -s "$dir/libwinpthread-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll ||
  fail "libwinpthread-1.dll is not the runtime package's"
[ ! -e "$dir/platforms/Qt5Core.dll" ] || fail "a DLL was put into the plugin folder"
[ -z "$(find "$dir" -iname 'kernel32.dll' -o -iname 'msvcrt.dll')" ] || fail "a DLL of Windows' own was copied"

say "a runtime DLL lying in Qt's folder is not taken: the compiler's is"
echo stale >"$qt/bin/libstdc++-6.dll"
echo stale >"$qt/bin/libgcc_s_seh-1.dll"
dir=$(folder stale)
run "$dir" "$qt"
[ "$status" = 0 ] || fail "with stale copies in Qt's folder: exit status $status: $out"
cmp -s "$dir/libstdc++-6.dll" "$gcc_dir/libstdc++-6.dll" || fail "libstdc++-6.dll was taken from Qt's folder"
cmp -s "$dir/libgcc_s_seh-1.dll" "$gcc_dir/libgcc_s_seh-1.dll" || fail "libgcc_s_seh-1.dll was taken from Qt's folder"
rm "$qt/bin/libstdc++-6.dll" "$qt/bin/libgcc_s_seh-1.dll"

say "a DLL it cannot place stops it, naming what needs it"
# Each case: the extra files of the folder (FOLDER-PATH:SOURCE), the reason.
cases=(
  "korvo-cli.exe:korvo-cli.exe|korvo-cli.exe needs libmissing.dll, which is not one of Windows' own DLLs and is in neither Qt"
  "platforms/qgui.dll:qgui.dll|platforms/qgui.dll needs Qt5Gui.dll, which is not one of Windows' own DLLs"
  "korvo-cli.exe:korvo-cli.exe platforms/libmissing.dll:missing/libmissing.dll|korvo-cli.exe needs libmissing.dll"
)
n=0
for row in "${cases[@]}"; do
  n=$((n + 1))
  IFS='|' read -r files reason <<<"$row"
  read -r -a extra <<<"$files"
  dir=$(folder "case-$n" "${extra[@]}")
  run "$dir" "$qt"
  [ "$status" != 0 ] || fail "case $n ($files): a DLL it cannot place was passed over: $out"
  [[ $out == *"$reason"* ]] || fail "case $n ($files): it did not say '$reason', but: $out"
done
say "  ($n cases)"

say "a folder without programs, or with a file that is not a 64-bit Windows one"
mkdir -p "$work/empty"
run "$work/empty" "$qt"
[ "$status" != 0 ] && [[ $out == *"holds no program"* ]] || fail "an empty folder: $status: $out"
dir=$(folder not-pe)
echo 'not a program' >"$dir/platforms/broken.dll"
run "$dir" "$qt"
[ "$status" != 0 ] && [[ $out == *"broken.dll is not a"* ]] || fail "a broken DLL: $status: $out"

say "the DLL placement passed every check"
