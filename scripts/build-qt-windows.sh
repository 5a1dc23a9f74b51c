#!/usr/bin/env bash
# Builds the Qt the Windows program needs (Core, Gui, Widgets, the Windows
# platform and style plugins, the picture format plugins) for
# x86_64-w64-mingw32 from Debian's qtbase source package, as shared DLLs, and
# installs it into a cache folder outside the checkout. A Qt already built with
# the same version and options is reused at once.
#
#   scripts/build-qt-windows.sh          prints the Qt folder, building it when missing
#   scripts/build-qt-windows.sh --key    prints the folder it would use, builds nothing
#
# The first build takes about 45 minutes on two cores. A build packed as
# FOLDER.tar.xz (FOLDER the cache folder's name, which this script's options
# and the source version make) in ../shared/qt-windows/ beside the checkout,
# or in KORVO_QT_ARCHIVES, is unpacked instead. KORVO_CACHE moves the cache
# (default: ~/.cache/korvo-setup).
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${KORVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvo-setup}
source_package=qtbase-opensource-src

# Only what the program uses: no network, SQL, XML, test library, printing or
# OpenGL. Freetype stays for the offscreen platform.
options=(
  -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
  -opensource -confirm-license -release -shared -nomake examples -nomake tests
  -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz
  -no-opengl -no-dbus -no-icu -no-openssl -no-fontconfig -no-direct2d
  -no-feature-sql -no-feature-tabletevent
  -no-feature-network -no-feature-xml -no-feature-testlib -no-feature-concurrent
  -no-feature-printer
)

die() { echo "build-qt-windows.sh: $*" >&2; exit 1; }

# The version Debian offers (the source package's version without its revision).
version=$(apt-cache showsrc "$source_package" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
[ -n "$version" ] || die "apt-cache knows no source package $source_package (scripts/setup.sh adds the deb-src entry)"
qt_version=${version%%+*}
qt_version=${qt_version#*:}
hash=$(printf '%s\n' "$version" "${options[@]}" | sha256sum | cut -c1-12)
prefix="$cache/qt-$qt_version-mingw64-$hash"

if [ "${1:-}" = "--key" ]; then echo "$prefix"; exit 0; fi
if [ -f "$prefix/.korvo-complete" ]; then echo "$prefix"; exit 0; fi

# The files the program ships; a build or an unpacked archive must have them.
check_build() {
  for f in bin/Qt5Core.dll bin/Qt5Gui.dll bin/Qt5Widgets.dll plugins/platforms/qwindows.dll \
           plugins/styles/qwindowsvistastyle.dll plugins/imageformats/qjpeg.dll \
           lib/cmake/Qt5Widgets/Qt5WidgetsConfig.cmake .korvo-complete; do
    [ -e "$prefix/$f" ] || return 1
  done
}

archive="${KORVO_QT_ARCHIVES:-$PWD/../shared/qt-windows}/$(basename "$prefix").tar.xz"
if [ -f "$archive" ]; then
  echo "build-qt-windows.sh: unpacking $archive into $cache" >&2
  mkdir -p "$cache"
  rm -rf "$prefix"
  tar -C "$cache" -xJf "$archive" || die "could not unpack $archive"
  if check_build; then echo "$prefix"; exit 0; fi
  rm -rf "$prefix"
  echo "build-qt-windows.sh: $archive lacks files of a whole build: building instead" >&2
fi

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres \
            x86_64-w64-mingw32-ar make perl python3 dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

work="$cache/work-$hash"
rm -rf "$work" "$prefix"
mkdir -p "$work/tools"
log="$work/build.log"
start=$(date +%s)
echo "build-qt-windows.sh: building Qt $qt_version for Windows into $prefix (about 45 minutes on two cores; log: $log)" >&2

# Qt's make files call x86_64-w64-mingw32-gcc and -g++: the posix thread
# variant, which the program's own toolchain file uses too.
ln -s "$(command -v x86_64-w64-mingw32-gcc-posix)" "$work/tools/x86_64-w64-mingw32-gcc"
ln -s "$(command -v x86_64-w64-mingw32-g++-posix)" "$work/tools/x86_64-w64-mingw32-g++"
export PATH="$work/tools:$PATH"

run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    die "failed: $* (whole log: $log)"
  fi
}

(cd "$work" && run apt-get source -qq "$source_package=$version")
src=$(find "$work" -maxdepth 1 -type d -name "$source_package-*" | head -1)
[ -x "$src/configure" ] || die "no configure in the unpacked source"

mkdir -p "$work/build"
cd "$work/build"
run "$src/configure" -prefix "$prefix" "${options[@]}"
run make -j"$(nproc)"
run make install

echo "$version" > "$prefix/.korvo-complete"
check_build || { rm -f "$prefix/.korvo-complete"; die "the build lacks files the program ships (see check_build)"; }
cd /
rm -rf "$work"
echo "build-qt-windows.sh: Qt for Windows built in $(( ($(date +%s) - start) / 60 )) minutes" >&2
echo "$prefix"
