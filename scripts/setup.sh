#!/usr/bin/env bash
# Installs, with apt-get, whatever this project needs that the machine lacks.
# Does nothing when everything is already there.
#
#   scripts/setup.sh              build and test packages
#   scripts/setup.sh --screenshots  also what scripts/screenshots.sh needs
#   scripts/setup.sh --fuzz         also what scripts/fuzz.sh needs
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qtbase5-dev qttranslations5-l10n
  libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64
  srecord stm32flash ser2net
  python3
  zlib1g-dev
)
for arg in "$@"; do
  case "$arg" in
    --screenshots) packages+=(xvfb xdotool x11-utils imagemagick fonts-dejavu-core) ;;
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup.sh: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
