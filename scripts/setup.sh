#!/usr/bin/env bash
# Installs, with apt-get, whatever this project needs that the machine lacks.
# Does nothing when everything is already there.
#
#   scripts/setup.sh              build and test packages
#   scripts/setup.sh --screenshots  also what scripts/screenshots.sh needs
#   scripts/setup.sh --fuzz         also what scripts/fuzz.sh needs
#   scripts/setup.sh --package      also what scripts/package.sh needs
#   scripts/setup.sh --stress       also what scripts/stress-tests.sh needs
#
# The Windows program needs Qt's source (scripts/build-qt-windows.sh builds
# it): a deb-src entry for the suites of the machine's deb entries is added
# when there is none.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qtbase5-dev qttranslations5-l10n
  libgtest-dev libgmock-dev
  # property tests
  librapidcheck-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  googletest wine wine64
  srecord stm32flash ser2net
  python3
  # the user guide's HTML (scripts/make-guide.py)
  python3-markdown
  zlib1g-dev
  # the port watch's udev monitor
  libudev-dev
  # the Windows program: Qt built from source, the installer, the zip, and
  # the wizard driven under Wine in a real window
  dpkg-dev perl make nsis zip
  xvfb xdotool x11-utils imagemagick fonts-dejavu-core fonts-wine fonts-liberation
)
for arg in "$@"; do
  case "$arg" in
    --screenshots) ;; # always installed: the Windows program's test needs them too
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    --package) packages+=(dpkg-dev file lintian appstream desktop-file-utils) ;;
    --stress) packages+=(stress-ng) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# Source entries beside the machine's own deb entries (deb822 or one-line
# format), so that apt-get source finds qtbase.
has_sources() {
  grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
need_update=no
if ! has_sources; then
  src=/etc/apt/sources.list.d/korvo-setup-src
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    cat /etc/apt/sources.list.d/*.sources | sed 's/^Types: *deb$/Types: deb-src/' | $SUDO tee "$src.sources" >/dev/null
  else
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^deb /deb-src /p' | $SUDO tee "$src.list" >/dev/null
  fi
  echo "setup.sh: added source entries ($src.*)"
  need_update=yes
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$need_update" = yes ] && $SUDO apt-get update -qq
  exit 0
fi

echo "setup.sh: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
