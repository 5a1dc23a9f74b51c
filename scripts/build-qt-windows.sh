#!/usr/bin/env bash
# Builds the Qt the Windows program needs (Core, Gui, Widgets, the Windows
# platform and style plugins, the picture format plugins) for
# x86_64-w64-mingw32 from Debian's qtbase source package, as shared DLLs, and
# installs it into a cache folder outside the checkout. A Qt already made
# from the same source, options and compilers is reused at once.
#
#   scripts/build-qt-windows.sh             prints the Qt folder, making it when missing
#   scripts/build-qt-windows.sh --key       prints the folder it would use, makes nothing
#   scripts/build-qt-windows.sh --pack DIR  as without options, then writes the Qt as
#                                           DIR/KEY.tar.xz with DIR/BUILDINFO beside it
#
# The cache folder's name (the key) is made from the source package's
# version, the configure options below, and the versions of the mingw-w64
# compiler and runtime packages: the DLLs the program ships beside Qt's
# (libgcc_s_seh-1, libstdc++-6, libwinpthread-1) come from those packages,
# so a Qt built before they were upgraded is not reused.
#
# Before building (about 50 minutes on two cores), the script looks in each
# folder of KORVO_QT_ARCHIVES (colon-separated; default ../shared/qt-windows
# beside the checkout) for a BUILDINFO, as --pack writes it, and takes the
# archive it names when the source, the options and both compiler packages
# it records are this machine's: unpacked, checked and moved into the cache
# in seconds. Archives named by the key of earlier versions of this script
# (source and options only) are taken too when their BUILDINFO records the
# compilers. An archive that does not fit is refused with the reason.
#
# KORVO_CACHE moves the cache (default: ~/.cache/korvo-setup). With
# KORVO_QT_NO_BUILD=1 the script fails instead of building. Runs at once
# take turns on the lock KEY.lock in the cache: one makes the folder, the
# others wait and use it.
set -euo pipefail
caller_pwd=$PWD
cd "$(dirname "$0")/.."

me=build-qt-windows.sh
die() { echo "$me: $*" >&2; exit 1; }
say() { echo "$me: $*" >&2; }
usage() { die "usage: $0 [--key | --pack DIR]"; }
# A path the caller gave, relative to the caller's folder.
from_caller() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$caller_pwd" "$1" ;; esac; }

mode="make"
pack_dir=
case $# in
  0) ;;
  1) [ "$1" = --key ] || usage; mode=key ;;
  2) [ "$1" = --pack ] && [ -n "$2" ] || usage; mode=pack; pack_dir=$(from_caller "$2") ;;
  *) usage ;;
esac

cache=${KORVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvo-setup}
source_package=qtbase-opensource-src
compiler_package=g++-mingw-w64-x86-64-posix
runtime_package=mingw-w64-x86-64-dev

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

# The version Debian offers (the source package's version without its revision).
version=$(apt-cache showsrc "$source_package" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
[ -n "$version" ] || die "apt-cache knows no source package $source_package (scripts/setup.sh adds the deb-src entry)"
qt_version=${version%%+*}
qt_version=${qt_version#*:}

installed_version() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null) || true
  [ "${status%% *}" = installed ] || die "$1 is not installed (scripts/setup.sh installs it)"
  printf '%s' "${status#* }"
}
compiler_version=$(installed_version "$compiler_package")
runtime_version=$(installed_version "$runtime_package")

# The key of earlier versions of this script: the source and the options.
recipe_hash=$(printf '%s\n' "$version" "${options[@]}" | sha256sum | cut -c1-12)
# The key: the same and the compiler and runtime packages (the compiler
# package pins the version of gcc's runtime DLLs, its -runtime package).
hash=$(printf '%s\n' "$version" "${options[@]}" "$compiler_package $compiler_version" \
  "$runtime_package $runtime_version" | sha256sum | cut -c1-12)
name=qt-$qt_version-mingw64-$hash
prefix=$cache/$name

if [ "$mode" = key ]; then echo "$prefix"; exit 0; fi

# The files the program ships, which a build or an archive must have; the
# first missing one in $missing.
check_build() {
  for missing in bin/Qt5Core.dll bin/Qt5Gui.dll bin/Qt5Widgets.dll plugins/platforms/qwindows.dll \
                 plugins/styles/qwindowsvistastyle.dll plugins/imageformats/qjpeg.dll \
                 plugins/imageformats/qgif.dll plugins/imageformats/qico.dll \
                 lib/cmake/Qt5Widgets/Qt5WidgetsConfig.cmake; do
    [ -e "$1/$missing" ] || return 1
  done
}

# The stamp that marks a finished folder, written last: what it was made from.
write_stamp() { # FOLDER BUILT-LINE ORIGIN
  printf '%s\n' "$version" "$compiler_package $compiler_version" "$runtime_package $runtime_version" \
    "built: $2" "$3" >"$1/.korvo-complete"
}

# ------------------------------------------------------------ archives

# The value of the line "FIELD: ..." of a BUILDINFO.
info_field() { sed -n "s/^$2: *//p" "$1" | head -n 1; }

# Takes the archive that the BUILDINFO in DIR describes into $prefix if it
# fits this machine; otherwise says why not and fails. (Called as a
# condition, so no command in it stops the script: each failure is handled.)
take_archive() {
  local dir=$1 info=$1/BUILDINFO what="the archive in $1" folder folder_hash archive stage gcc built built_in
  local recorded_source recorded_compiler recorded_runtime recorded_options recorded_sum compilers
  refuse() { say "not taking $what: $*"; }
  [ -d "$dir" ] || { refuse "there is no such folder"; return 1; }
  [ -f "$info" ] || { refuse "there is no BUILDINFO beside it to say what it was built from"; return 1; }

  folder=$(info_field "$info" 'folder[^:]*' | cut -d' ' -f1)
  [[ $folder =~ ^qt-[0-9.]+-mingw64-([0-9a-f]{12})$ ]] ||
    { refuse "$info names no archive (a line 'folder ...: qt-VERSION-mingw64-HASH')"; return 1; }
  folder_hash=${BASH_REMATCH[1]}
  archive=$dir/$folder.tar.xz
  what=$archive
  [ -f "$archive" ] || { refuse "$info names it, but it is not there"; return 1; }

  recorded_source=$(info_field "$info" 'source package' | sed -n "s/^$source_package \([^ ]*\).*/\1/p")
  compilers=$(info_field "$info" compilers)
  recorded_compiler=$(printf '%s' "$compilers" | sed -n "s/.*$compiler_package \([^ ,()]*\).*/\1/p")
  recorded_runtime=$(printf '%s' "$compilers" | sed -n 's/.*mingw-w64 runtime \([^ ,()]*\).*/\1/p')
  recorded_options=$(info_field "$info" 'configure options')
  recorded_sum=$(info_field "$info" 'archive sha256' | cut -d' ' -f1)

  [ -n "$recorded_source" ] || { refuse "its BUILDINFO does not say which $source_package it was built from"; return 1; }
  [ "$recorded_source" = "$version" ] ||
    { refuse "it was built from $source_package $recorded_source, this machine's is $version"; return 1; }
  [ -n "$recorded_compiler" ] || { refuse "its BUILDINFO does not say which $compiler_package built it"; return 1; }
  [ "$recorded_compiler" = "$compiler_version" ] ||
    { refuse "it was built with $compiler_package $recorded_compiler, this machine has $compiler_version"; return 1; }
  [ -n "$recorded_runtime" ] ||
    { refuse "its BUILDINFO does not say which mingw-w64 runtime it was built against"; return 1; }
  [ "$recorded_runtime" = "$runtime_version" ] ||
    { refuse "it was built against the mingw-w64 runtime $recorded_runtime, this machine has $runtime_package $runtime_version"; return 1; }
  # The options: written out by --pack; an older BUILDINFO only refers to the
  # script, and its folder's name (the older key) stands for them.
  if [[ $recorded_options == -* ]] && [ "$recorded_options" != "${options[*]}" ]; then
    refuse "it was configured with other options: $recorded_options"; return 1
  fi
  [ "$folder_hash" = "$hash" ] || [ "$folder_hash" = "$recipe_hash" ] ||
    { refuse "its folder's name is not a key of this script's configure options (those give $name, or qt-$qt_version-mingw64-$recipe_hash before the compilers were in the key)"; return 1; }
  if [ -n "$recorded_sum" ] && [ "$(sha256sum "$archive" | cut -d' ' -f1)" != "$recorded_sum" ]; then
    refuse "its sha256 is not the one its BUILDINFO records: the file is damaged or was replaced"; return 1
  fi

  say "taking $archive (its BUILDINFO's source, options and compilers are this machine's): unpacking it into $prefix"
  stage=$cache/unpack-$hash
  rm -rf "$stage" && mkdir -p "$stage" || { refuse "cannot make $stage"; return 1; }
  checked() {
    tar -C "$stage" -xJf "$archive" || { refuse "tar could not unpack it"; return 1; }
    [ "$(ls -A "$stage")" = "$folder" ] || { refuse "it holds more than the folder $folder"; return 1; }
    check_build "$stage/$folder" || { refuse "it lacks $missing"; return 1; }
    # What the DLLs themselves say: gcc's version in their .comment records.
    gcc=$(x86_64-w64-mingw32-g++-posix -dumpversion) && [ -n "$gcc" ] ||
      { refuse "x86_64-w64-mingw32-g++-posix does not give its version"; return 1; }
    grep -aqF "GCC: (GNU) $gcc" "$stage/$folder/bin/Qt5Core.dll" ||
      { refuse "its Qt5Core.dll was not compiled by this machine's gcc $gcc"; return 1; }
  }
  checked || { rm -rf "$stage"; return 1; }

  # The build's pkg-config and libtool files name the folder it was built in.
  built_in=$(sed -n 's/^prefix=//p' "$stage/$folder/lib/pkgconfig/Qt5Core.pc" 2>/dev/null)
  if [ -n "$built_in" ] && [ "$built_in" != "$prefix" ]; then
    local from to
    from=$(printf '%s' "$built_in" | sed 's/[]#\\.*^$[]/\\&/g')
    to=$(printf '%s' "$prefix" | sed 's/[#\\&]/\\&/g')
    find "$stage/$folder/lib" -maxdepth 2 \( -name '*.pc' -o -name '*.la' -o -name '*.prl' \) -type f \
      -exec sed -i "s#$from#$to#g" {} +
  fi
  built=$(info_field "$info" built)
  write_stamp "$stage/$folder" "${built:-unknown}" "taken from: $archive" &&
    rm -rf "$prefix" && mv "$stage/$folder" "$prefix" ||
    { refuse "cannot move it into $prefix"; rm -rf "$stage"; return 1; }
  rm -rf "$stage"
}

# ------------------------------------------------------------ building

build_qt() (
  for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres \
              x86_64-w64-mingw32-ar make perl python3 dpkg-source; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
  done

  work="$cache/work-$hash"
  rm -rf "$work" "$prefix"
  mkdir -p "$work/tools"
  log="$work/build.log"
  start=$(date +%s)
  say "building Qt $qt_version for Windows into $prefix (about 50 minutes on two cores; log: $log)"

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

  check_build "$prefix" || die "the build lacks $missing, which the program ships"
  minutes=$(( ($(date +%s) - start) / 60 ))
  write_stamp "$prefix" "$(date +%F) in $minutes minutes on $(nproc) cores" "built here"
  cd /
  rm -rf "$work"
  say "Qt for Windows built in $minutes minutes"
)

# ------------------------------------------------------------ packing

pack() {
  local info=$pack_dir/BUILDINFO packed_name commit sum built debian
  mkdir -p "$pack_dir"
  if [ -f "$info" ]; then
    packed_name=$(info_field "$info" 'folder[^:]*' | cut -d' ' -f1)
    [ "$packed_name" = "$name" ] ||
      die "$pack_dir holds the archive of $packed_name already: pack into another folder (KORVO_QT_ARCHIVES takes several, separated by colons)"
  fi
  say "packing $prefix into $pack_dir/$name.tar.xz"
  tar -C "$cache" --owner=0 --group=0 --numeric-owner -cf - "$name" | xz -T0 -6 >"$pack_dir/.$name.tar.xz.part"
  mv "$pack_dir/.$name.tar.xz.part" "$pack_dir/$name.tar.xz"
  sum=$(sha256sum "$pack_dir/$name.tar.xz" | cut -d' ' -f1)
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  if [ -n "$(git status --porcelain -- scripts/build-qt-windows.sh 2>/dev/null)" ]; then commit="$commit with changes"; fi
  built=$(sed -n 's/^built: //p' "$prefix/.korvo-complete")
  debian=$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo "?")
  cat >"$pack_dir/.BUILDINFO.part" <<EOF
Qt for Windows, as scripts/build-qt-windows.sh builds it (project commit $commit). The script takes it into its cache (~/.cache/korvo-setup/) from a folder named in KORVO_QT_ARCHIVES when the source, options and compilers below are the machine's; by hand:
  mkdir -p ~/.cache/korvo-setup && tar -C ~/.cache/korvo-setup -xJf $name.tar.xz
folder (the script's cache key): $name
source package: $source_package $version (Debian $debian)
compilers: x86_64-w64-mingw32-gcc-posix / g++-posix $(x86_64-w64-mingw32-g++-posix -dumpversion) ($compiler_package $compiler_version), mingw-w64 runtime $runtime_version ($runtime_package)
configure options: ${options[*]}
archive sha256: $sum
built: ${built:-unknown}
packed: $(date +%F)
EOF
  mv "$pack_dir/.BUILDINFO.part" "$info"
  say "packed: $pack_dir/$name.tar.xz ($(du -h "$pack_dir/$name.tar.xz" | cut -f1)) and $info"
}

# ------------------------------------------------------------ the folder

if [ ! -f "$prefix/.korvo-complete" ]; then
  mkdir -p "$cache"
  exec 9>"$prefix.lock"
  if ! flock -n 9; then
    say "waiting for another run that is making $prefix"
    flock 9
  fi
  # The run that held the lock may have made it.
  if [ ! -f "$prefix/.korvo-complete" ]; then
    archive_dirs=()
    if [ -n "${KORVO_QT_ARCHIVES:-}" ]; then
      IFS=: read -r -a entries <<<"$KORVO_QT_ARCHIVES"
      for entry in "${entries[@]}"; do
        [ -z "$entry" ] || archive_dirs+=("$(from_caller "$entry")")
      done
    elif [ -d ../shared/qt-windows ]; then
      archive_dirs=("$(cd ../shared/qt-windows && pwd)")
    fi
    taken=no
    for dir in "${archive_dirs[@]}"; do
      if take_archive "$dir"; then taken=yes; break; fi
    done
    if [ "$taken" = no ]; then
      [ ${#archive_dirs[@]} -gt 0 ] || say "no Qt archive to take (KORVO_QT_ARCHIVES is not set and there is no ../shared/qt-windows)"
      [ "${KORVO_QT_NO_BUILD:-}" != 1 ] ||
        die "no archive fits and KORVO_QT_NO_BUILD=1: not building Qt for Windows into $prefix"
      build_qt
    fi
  fi
  exec 9>&-
fi

if [ "$mode" = pack ]; then pack; fi
echo "$prefix"
