#!/usr/bin/env bash
# Tests the cache of scripts/build-qt-windows.sh in temporary cache folders,
# never building Qt (KORVO_QT_NO_BUILD=1): on a stand-in Qt folder (the files
# the script checks, with a DLL compiled here by the machine's mingw-w64) it
# checks the key, --pack, taking a packed archive, taking one named by the
# older key (source and options only), refusing archives whose BUILDINFO or
# contents do not fit (each with its reason), and two runs at once on the
# lock; then the same with the shared archive when there is one (the first
# folder of KORVO_QT_ARCHIVES, else ../shared/qt-windows beside the checkout).
#
#   scripts/test-qt-cache.sh
set -euo pipefail
cd "$(dirname "$0")/.."
me=test-qt-cache.sh
fail() { echo "$me: FAILED: $*" >&2; exit 1; }
say() { echo "$me: $*"; }
script=$PWD/scripts/build-qt-windows.sh

for tool in x86_64-w64-mingw32-g++-posix flock xz sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs the script with the cache CACHE and the archive folders ARCHIVES, never
# building. Sets $status, $out (standard output) and $err (standard error).
qt() {
  local cache=$1 archives=$2
  shift 2
  status=0
  KORVO_CACHE=$cache KORVO_QT_ARCHIVES=$archives KORVO_QT_NO_BUILD=1 "$script" "$@" \
    >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
expect_ok() {
  [ "$status" = 0 ] || fail "$1: exit status $status: $err"
}
expect_refused() { # WHAT REASON CACHE
  [ "$status" != 0 ] || fail "$1: the script took the archive: $err"
  grep -qF -- "$2" <<<"$err" || fail "$1: the script did not say '$2', but: $err"
  grep -qF 'KORVO_QT_NO_BUILD=1: not building' <<<"$err" || fail "$1: no word of not building: $err"
  [ ! -e "$3/$name" ] || fail "$1: the refused archive left $3/$name"
  if compgen -G "$3/unpack-*" >/dev/null || compgen -G "$3/work-*" >/dev/null; then
    fail "$1: a refused archive left a folder in $3: $(ls "$3")"
  fi
}

# ------------------------------------------------------------ the key

version=$(apt-cache showsrc qtbase-opensource-src 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
[ -n "$version" ] || fail "apt-cache knows no qtbase-opensource-src"
qt_version=${version%%+*}
qt_version=${qt_version#*:}
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
runtime_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)

say "the key"
qt "$work/cache-key" "$work/none" --key
expect_ok "--key"
name=$(basename "$out")
[ "$out" = "$work/cache-key/$name" ] || fail "--key gave $out, not a folder of the cache"
[ ! -e "$work/cache-key" ] || fail "--key made $work/cache-key"

# The stand-in Qt folder: the files a build must have, Qt5Core.dll a DLL
# compiled by this machine's compiler.
printf '__declspec(dllexport) int stand_in(void) { return 1; }\n' >"$work/dll.c"
x86_64-w64-mingw32-g++-posix -O2 -shared "$work/dll.c" -o "$work/stand-in.dll"
make_tree() { # FOLDER
  mkdir -p "$1"/{bin,plugins/platforms,plugins/styles,plugins/imageformats,lib/cmake/Qt5Widgets,lib/pkgconfig}
  for f in bin/Qt5Core bin/Qt5Gui bin/Qt5Widgets plugins/platforms/qwindows plugins/styles/qwindowsvistastyle \
           plugins/imageformats/qjpeg plugins/imageformats/qgif plugins/imageformats/qico; do
    cp "$work/stand-in.dll" "$1/$f.dll"
  done
  echo '# stand-in' >"$1/lib/cmake/Qt5Widgets/Qt5WidgetsConfig.cmake"
  # shellcheck disable=SC2016 # ${prefix} is pkg-config's
  printf 'prefix=%s\nlibdir=${prefix}/lib\n' "$1" >"$1/lib/pkgconfig/Qt5Core.pc"
  printf '%s\nbuilt: stand-in\n' "$version" >"$1/.korvo-complete"
}
made=$work/cache-made
make_tree "$made/$name"

say "--pack: the archive named by the key and its BUILDINFO"
qt "$made" "$work/none" --pack "$work/packed"
expect_ok "--pack"
[ "$out" = "$made/$name" ] || fail "--pack printed $out"
packed=$work/packed
info=$packed/BUILDINFO
[ -f "$packed/$name.tar.xz" ] || fail "--pack wrote no $packed/$name.tar.xz: $(ls "$packed")"
[ "$(ls "$packed")" = "$(printf '%s\n' BUILDINFO "$name.tar.xz")" ] || fail "--pack left: $(ls -A "$packed")"
field() { sed -n "s/^$1: *//p" "$info"; }
[ "$(field 'folder[^:]*')" = "$name" ] || fail "BUILDINFO's folder is '$(field 'folder[^:]*')'"
[ "$(field 'source package')" = "qtbase-opensource-src $version (Debian $(cut -d. -f1 /etc/debian_version))" ] ||
  fail "BUILDINFO's source package is '$(field 'source package')'"
[[ $(field compilers) == *"(g++-mingw-w64-x86-64-posix $compiler_version), mingw-w64 runtime $runtime_version"* ]] ||
  fail "BUILDINFO's compilers are '$(field compilers)'"
[ "$(field 'archive sha256')" = "$(sha256sum "$packed/$name.tar.xz" | cut -d' ' -f1)" ] ||
  fail "BUILDINFO's sha256 is not the archive's"
[ "$(field built)" = stand-in ] || fail "BUILDINFO's built line is '$(field built)'"
[ "$(tar -tJf "$packed/$name.tar.xz" | cut -d/ -f1 | sort -u)" = "$name" ] ||
  fail "the archive holds more than $name/"
read -r -a options <<<"$(field 'configure options')"
[[ ${options[0]:-} == -* ]] || fail "BUILDINFO does not write out the configure options"

# The key is made of the source, the options and both compiler packages; the
# older key of the source and the options alone.
key_of() { printf '%s\n' "$@" | sha256sum | cut -c1-12; }
[ "$name" = "qt-$qt_version-mingw64-$(key_of "$version" "${options[@]}" \
  "g++-mingw-w64-x86-64-posix $compiler_version" "mingw-w64-x86-64-dev $runtime_version")" ] ||
  fail "the key $name is not made of the source, the options and the compiler and runtime versions"
old_name=qt-$qt_version-mingw64-$(key_of "$version" "${options[@]}")
[ "$old_name" != "$name" ] || fail "the key is the older one"

qt "$made" "$work/none" --pack "$work/packed"
expect_ok "--pack again into the same folder"
make_tree "$work/other/qt-$qt_version-mingw64-000000000000"
cp "$info" "$work/other-info"
sed -i "s/^folder\([^:]*\): .*/folder\1: qt-$qt_version-mingw64-000000000000/" "$work/other-info"
mkdir -p "$work/packed-other" && cp "$work/other-info" "$work/packed-other/BUILDINFO"
qt "$made" "$work/none" --pack "$work/packed-other"
[ "$status" != 0 ] && grep -qF "holds the archive of qt-$qt_version-mingw64-000000000000 already" <<<"$err" ||
  fail "--pack into a folder of another archive: status $status: $err"

# ------------------------------------------------------------ taking

say "an empty cache takes the packed archive"
fresh=$work/cache-fresh
qt "$fresh" "$work/none:$packed"
expect_ok "taking the archive"
[ "$out" = "$fresh/$name" ] || fail "printed $out"
grep -qF "not taking the archive in $work/none: there is no such folder" <<<"$err" ||
  fail "no word of the missing folder: $err"
grep -qF "taking $packed/$name.tar.xz" <<<"$err" || fail "no word of the archive taken: $err"
cmp -s "$fresh/$name/bin/Qt5Core.dll" "$work/stand-in.dll" || fail "Qt5Core.dll is not the archive's"
[ "$(sed -n 's/^prefix=//p' "$fresh/$name/lib/pkgconfig/Qt5Core.pc")" = "$fresh/$name" ] ||
  fail "Qt5Core.pc still names the folder it was packed from"
[ "$(sed -n 2,3p "$fresh/$name/.korvo-complete")" = "$(printf '%s\n' "g++-mingw-w64-x86-64-posix $compiler_version" \
  "mingw-w64-x86-64-dev $runtime_version")" ] ||
  fail "the stamp does not record the compilers: $(cat "$fresh/$name/.korvo-complete")"
[ "$(ls -A "$fresh")" = "$(printf '%s\n' "$name" "$name.lock")" ] || fail "the cache holds: $(ls -A "$fresh")"
qt "$fresh" "$work/none"
expect_ok "the cache once made"
[ "$out" = "$fresh/$name" ] && [ -z "$err" ] || fail "the made cache was not used at once: $out $err"

say "an archive named by the older key, with a BUILDINFO in the older words"
legacy=$work/legacy
mkdir -p "$legacy/tree"
make_tree "$legacy/tree/$old_name"
tar -C "$legacy/tree" -cJf "$legacy/$old_name.tar.xz" "$old_name"
rm -r "$legacy/tree"
cat >"$legacy/BUILDINFO" <<EOF
Qt for Windows, as scripts/build-qt-windows.sh builds it (project commit 0000000), unpacked into ~/.cache/korvo-setup/:
  mkdir -p ~/.cache/korvo-setup && tar -C ~/.cache/korvo-setup -xJf $old_name.tar.xz
folder (the script's cache key): $old_name
source package: qtbase-opensource-src $version (Debian 12)
compilers: x86_64-w64-mingw32-gcc-posix / g++-posix 12-posix (g++-mingw-w64-x86-64-posix $compiler_version), mingw-w64 runtime $runtime_version
configure options: those in scripts/build-qt-windows.sh at that commit
built: 2026-01-01 in 30 minutes on two cores
EOF
qt "$work/cache-legacy" "$legacy"
expect_ok "taking the archive of the older key"
[ "$out" = "$work/cache-legacy/$name" ] || fail "printed $out"
[ -f "$work/cache-legacy/$name/bin/Qt5Widgets.dll" ] || fail "the archive of the older key was not unpacked"
grep -qxF "built: 2026-01-01 in 30 minutes on two cores" "$work/cache-legacy/$name/.korvo-complete" ||
  fail "the stamp does not carry BUILDINFO's built line"

say "a half-made folder (a run that was killed) is replaced"
half=$work/cache-half
mkdir -p "$half/$name/bin" "$half/unpack-${name##*-}"
echo stale >"$half/$name/bin/Qt5Core.dll"
echo stale >"$half/$name/bin/stale.dll"
qt "$half" "$packed"
expect_ok "over a half-made folder"
[ ! -e "$half/$name/bin/stale.dll" ] && cmp -s "$half/$name/bin/Qt5Core.dll" "$work/stand-in.dll" ||
  fail "the half-made folder was not replaced"
[ ! -e "$half/unpack-${name##*-}" ] || fail "the leftover unpack folder stayed"

# ------------------------------------------------------------ refusing

say "archives that do not fit are refused, each with its reason"
# Each case: a name, what is done to a copy of the packed folder (in $case),
# and what the script must say.
repack() { # CASE: the archive again from its folder in $case/tree, the sha256 updated
  tar -C "$1/tree" -cJf "$1/$name.tar.xz" "$name"
  sed -i "s/^archive sha256: .*/archive sha256: $(sha256sum "$1/$name.tar.xz" | cut -d' ' -f1)/" "$1/BUILDINFO"
}
unpack() { mkdir -p "$1/tree" && tar -C "$1/tree" -xJf "$1/$name.tar.xz"; }
case_source() { sed -i 's/^source package: .*/source package: qtbase-opensource-src 5.15.7+dfsg-1 (Debian 12)/' "$1/BUILDINFO"; }
case_compiler() { sed -i "s/g++-mingw-w64-x86-64-posix [^),]*/g++-mingw-w64-x86-64-posix 12.2.0-14+25.1/" "$1/BUILDINFO"; }
case_runtime() { sed -i 's/mingw-w64 runtime [^ ,()]*/mingw-w64 runtime 11.0.1-1/' "$1/BUILDINFO"; }
case_no_compilers() { sed -i '/^compilers:/d' "$1/BUILDINFO"; }
case_options() { sed -i 's/^configure options: .*/& -no-feature-gif/' "$1/BUILDINFO"; }
case_no_buildinfo() { rm "$1/BUILDINFO"; }
case_no_archive() { rm "$1/$name.tar.xz"; }
case_damaged() { printf x >>"$1/$name.tar.xz"; }
case_other_key() {
  sed -i "s/^folder\([^:]*\): .*/folder\1: qt-$qt_version-mingw64-0123456789ab/;/^configure options:/d" "$1/BUILDINFO"
  mv "$1/$name.tar.xz" "$1/qt-$qt_version-mingw64-0123456789ab.tar.xz"
}
case_missing_file() { unpack "$1"; rm "$1/tree/$name/plugins/imageformats/qico.dll"; repack "$1"; }
case_other_gcc() { unpack "$1"; echo 'GCC: (GNU) 13-posix' >"$1/tree/$name/bin/Qt5Core.dll"; repack "$1"; }
case_extra_folder() { unpack "$1"; mkdir "$1/tree/other"; tar -C "$1/tree" -cJf "$1/$name.tar.xz" "$name" other
  sed -i "s/^archive sha256: .*/archive sha256: $(sha256sum "$1/$name.tar.xz" | cut -d' ' -f1)/" "$1/BUILDINFO"; }
cases=(
  "source|case_source|it was built from qtbase-opensource-src 5.15.7+dfsg-1, this machine's is $version"
  "compiler|case_compiler|it was built with g++-mingw-w64-x86-64-posix 12.2.0-14+25.1, this machine has $compiler_version"
  "runtime|case_runtime|it was built against the mingw-w64 runtime 11.0.1-1, this machine has mingw-w64-x86-64-dev $runtime_version"
  "no compilers|case_no_compilers|its BUILDINFO does not say which g++-mingw-w64-x86-64-posix built it"
  "options|case_options|it was configured with other options: "
  "no BUILDINFO|case_no_buildinfo|there is no BUILDINFO beside it"
  "no archive|case_no_archive|names it, but it is not there"
  "damaged|case_damaged|its sha256 is not the one its BUILDINFO records"
  "another key|case_other_key|its folder's name is not a key of this script's configure options"
  "a file missing|case_missing_file|it lacks plugins/imageformats/qico.dll"
  "another gcc|case_other_gcc|its Qt5Core.dll was not compiled by this machine's gcc"
  "a second folder|case_extra_folder|it holds more than the folder $name"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r what change reason <<<"$row"
  n=$((n + 1))
  case=$work/case-$n
  cp -r "$packed" "$case"
  "$change" "$case"
  qt "$work/cache-case-$n" "$case"
  expect_refused "$what" "$reason" "$work/cache-case-$n"
  rm -rf "$case" "$work/cache-case-$n"
done
qt "$work/cache-none" "$work/none"
expect_refused "no archive folder" "there is no such folder" "$work/cache-none"
say "  ($n cases and no archive at all)"

say "a refused archive before one that fits: the one that fits is taken"
cp -r "$packed" "$work/bad" && case_compiler "$work/bad"
qt "$work/cache-second" "$work/bad:$packed"
expect_ok "the second archive folder"
grep -qF "not taking $work/bad/$name.tar.xz: it was built with" <<<"$err" || fail "no word of the refused one: $err"

# ------------------------------------------------------------ runs at once

say "two runs at once: one unpacks, the other waits for it and uses its folder"
both=$work/cache-both
mkdir -p "$both"
exec 8>"$both/$name.lock"
flock 8
for i in 1 2; do
  # Without the test's own hold on the lock (8>&-).
  KORVO_CACHE=$both KORVO_QT_ARCHIVES=$packed KORVO_QT_NO_BUILD=1 timeout 120 "$script" \
    >"$work/out-$i" 2>"$work/err-$i" 8>&- &
  pids+=($!)
done
for _ in $(seq 300); do
  [ "$(cat "$work"/err-[12] | grep -c 'waiting for another run that is making')" = 2 ] && break
  sleep 0.1
done
[ "$(cat "$work"/err-[12] | grep -c 'waiting for another run that is making')" = 2 ] ||
  fail "the runs did not wait for the lock: $(cat "$work"/err-[12])"
exec 8>&-
for i in 1 2; do
  wait "${pids[$((i - 1))]}" || fail "run $i failed: $(cat "$work/err-$i")"
  [ "$(cat "$work/out-$i")" = "$both/$name" ] || fail "run $i printed $(cat "$work/out-$i")"
done
pids=()
[ "$(cat "$work"/err-[12] | grep -c "unpacking it into")" = 1 ] ||
  fail "not exactly one run unpacked: $(cat "$work"/err-[12])"
cmp -s "$both/$name/bin/Qt5Core.dll" "$work/stand-in.dll" || fail "the folder both runs use is not whole"

# ------------------------------------------------------------ the shared archive

shared=
if [ -n "${KORVO_QT_ARCHIVES:-}" ]; then
  IFS=: read -r -a entries <<<"$KORVO_QT_ARCHIVES"
  for entry in "${entries[@]}"; do
    [ -f "$entry/BUILDINFO" ] && { shared=$(cd "$entry" && pwd); break; }
  done
elif [ -f ../shared/qt-windows/BUILDINFO ]; then
  shared=$(cd ../shared/qt-windows && pwd)
fi
if [ -z "$shared" ]; then
  say "no shared archive (KORVO_QT_ARCHIVES, ../shared/qt-windows): its checks are left out"
else
  say "the shared archive in $shared"
  begun=$(date +%s%N)
  qt "$work/cache-shared" "$shared"
  expect_ok "taking the shared archive"
  tenths=$((($(date +%s%N) - begun) / 100000000))
  [ "$out" = "$work/cache-shared/$name" ] || fail "printed $out"
  [[ $(x86_64-w64-mingw32-objdump -p "$out/bin/Qt5Core.dll") == *"DLL Name: libstdc++-6.dll"* ]] ||
    fail "the shared archive's Qt5Core.dll is not the mingw-w64 build"
  say "  taken in $((tenths / 10)).$((tenths % 10)) s"
  mkdir "$work/shared-copy"
  ln -s "$shared"/*.tar.xz "$work/shared-copy/"
  cp "$shared/BUILDINFO" "$work/shared-copy/BUILDINFO"
  case_compiler "$work/shared-copy"
  qt "$work/cache-shared-bad" "$work/shared-copy"
  expect_refused "the shared archive with another compiler in its BUILDINFO" \
    "it was built with g++-mingw-w64-x86-64-posix 12.2.0-14+25.1, this machine has $compiler_version" "$work/cache-shared-bad"
fi

say "the Qt cache passed every check"
