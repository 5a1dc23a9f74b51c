#!/usr/bin/env bash
# Cross-builds the Windows program (korvo-setup.exe and korvo-cli.exe, Release)
# against the Qt for Windows that scripts/build-qt-windows.sh keeps in its
# cache (building that Qt first when it is missing), lays out the program
# folder as it ships, stripped, and packs it as an installer and a zip:
#
#   build-windows/KorvoSetup/                         the program folder (with
#                                                     the user guide user-guide.html)
#   build-windows/KorvoSetup-VERSION-win64-setup.exe  the NSIS installer
#   build-windows/KorvoSetup-VERSION-win64.zip        the same folder, portable
#
#   scripts/build-windows.sh [--wine-tests] [OUT]   (default OUT: build-windows)
#
# --wine-tests also builds the device tests of the Qt-free libraries in the
# same tree (OUT/cmake/tests/wine/korvo_wine_tests.exe, for
# scripts/test-wine.sh), so that the sources are cross-compiled once.
set -euo pipefail
cd "$(dirname "$0")/.."
wine_tests=OFF
if [ "${1:-}" = --wine-tests ]; then
  wine_tests=ON
  shift
fi
out=${1:-build-windows}

die() { echo "build-windows.sh: $*" >&2; exit 1; }
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump x86_64-w64-mingw32-strip \
            cmake makensis zip; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

qt=$(scripts/build-qt-windows.sh)
version=$(sed -n 's/^project(KorvoSetup VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in CMakeLists.txt"

# The build itself: any compiler warning fails it.
cmake -S . -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$qt" -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF \
  -DKORVO_WINE_TESTS="$wine_tests" -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$out/cmake" -j"$(nproc)"

# The program folder, laid out as windeployqt would: the programs, the DLLs
# they load (found from their import tables), the plugins Qt loads at run
# time and the toolkit's translation catalogues.
program="$out/KorvoSetup"
rm -rf "$program"
mkdir -p "$program"/{platforms,styles,imageformats,translations}
cp "$out/cmake/app/korvo-setup.exe" "$out/cmake/app/korvo-cli.exe" "$program/"
# The user guide, one HTML file with its pictures inside: Help and the Start
# menu open it here.
cp "$out/cmake/docs/user-guide.html" "$program/"
cp "$qt/plugins/platforms/qwindows.dll" "$program/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$program/styles/"
cp "$qt"/plugins/imageformats/q{jpeg,gif,ico}.dll "$program/imageformats/"
cp /usr/share/qt5/translations/qt_*.qm /usr/share/qt5/translations/qtbase_*.qm "$program/translations/"
rm -f "$program"/translations/qt_help_*.qm
# Plugins beside the program and the catalogues in translations/, wherever
# the folder is put.
printf '[Paths]\nPrefix = .\nPlugins = .\nTranslations = translations\n' > "$program/qt.conf"

# The DLLs, from Qt's folder and mingw-w64's runtime only (a DLL found in
# neither that is not Windows' own stops the build).
scripts/place-windows-dlls.sh "$program" "$qt"
# Qt's DLLs and the runtime of the posix compiler that built the programs and
# Qt, each the very file of the compiler or Qt now installed.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
for from in "$qt"/bin/Qt5{Core,Gui,Widgets}.dll "$gcc_dir"/lib{gcc_s_seh-1,stdc++-6}.dll \
            /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
  dll=$(basename "$from")
  [ -f "$from" ] || die "$from is missing: the program folder needs $dll"
  [ -f "$program/$dll" ] || die "the program folder lacks $dll ($from)"
  cmp -s "$from" "$program/$dll" || die "$program/$dll is not $from"
done
find "$program" \( -name '*.exe' -o -name '*.dll' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

installer="$out/KorvoSetup-$version-win64-setup.exe"
packaging/windows/make-installer.sh "$program" "$version" "$installer"
rm -f "$out/KorvoSetup-$version-win64.zip"
(cd "$out" && zip -qr9 "KorvoSetup-$version-win64.zip" KorvoSetup)
echo "build-windows.sh: $installer ($(du -h "$installer" | cut -f1)), $out/KorvoSetup-$version-win64.zip, program folder $program ($(du -sh "$program" | cut -f1))"
