#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks them:
#
#   korvo-setup_VERSION_ARCH.deb  the wizard and korvo-cli,
#                                 desktop entry, icons, AppStream metainfo,
#                                 manual pages, the user guide (HTML)
#   korvo-sim_VERSION_ARCH.deb    the simulated generator
#
#   scripts/package.sh             build them into build/packages/, run lintian
#                                  (no error allowed), appstreamcli validate
#                                  and desktop-file-validate
#   scripts/package.sh --install   then install them with apt and run what was
#                                  installed: the wizard on the offscreen
#                                  platform for a few seconds, the simulator,
#                                  and korvo-cli: --help and a
#                                  probe of the simulated generator
#
# KORVO_BUILD_DIR names the build folder (default build/); it is configured as
# a normal RelWithDebInfo build and built whole, since CPack installs every
# program it knows of.
set -euo pipefail
cd "$(dirname "$0")/.."

install=no
for arg in "$@"; do
  case "$arg" in
    --install) install=yes ;;
    *) echo "package.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --package

build=${KORVO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_ASAN=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "package.sh: built $deb"
done

# The wizard's Help opens the guide from /usr/bin/../share/doc/korvo-setup/.
guide_path=./usr/share/doc/korvo-setup/user-guide.html
contents=$(dpkg-deb -c "$build"/packages/korvo-setup_*.deb)
grep -qF " $guide_path" <<<"$contents" ||
  { echo "package.sh: korvo-setup's package lacks ${guide_path#.}" >&2; exit 1; }
echo "package.sh: the package holds the user guide ${guide_path#.}"

appstreamcli validate --no-net packaging/*.metainfo.xml
desktop-file-validate packaging/*.desktop
# Only errors fail; warnings are printed for the reader.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
echo "package.sh: lintian reports no error"

[ "$install" = yes ] || exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# --reinstall: the same version may already be there from an earlier run.
paths=()
for deb in "${debs[@]}"; do
  paths+=("$(realpath "$deb")")
done
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall \
  -o DPkg::Lock::Timeout=600 "${paths[@]}" >/dev/null
for package in korvo-setup korvo-sim; do
  dpkg-query -W -f='package.sh: installed ${Package} ${Version}\n' "$package"
done

work=$(mktemp -d)
sim_pid=""
wizard_pid=""
cleanup() {
  [ -n "$wizard_pid" ] && kill "$wizard_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The installed wizard starts and keeps running on the offscreen platform.
QT_QPA_PLATFORM=offscreen /usr/bin/korvo-setup >"$work/wizard.log" 2>&1 &
wizard_pid=$!
sleep 5
if ! kill -0 "$wizard_pid" 2>/dev/null; then
  wait "$wizard_pid" && status=0 || status=$?
  wizard_pid=""
  echo "package.sh: the installed wizard ended within 5 s (status $status):" >&2
  cat "$work/wizard.log" >&2
  exit 1
fi
kill "$wizard_pid"
wait "$wizard_pid" 2>/dev/null || true
wizard_pid=""
echo "package.sh: the installed wizard ran for 5 s on the offscreen platform"

# The guide the installed wizard's Help opens is the one built here.
cmp -s /usr/share/doc/korvo-setup/user-guide.html "$build/docs/user-guide.html" || {
  echo "package.sh: /usr/share/doc/korvo-setup/user-guide.html is not the guide built in $build/docs/" >&2
  exit 1
}
echo "package.sh: the installed user guide is in place"

# The installed simulator opens its terminal.
/usr/bin/korvo-sim --help >/dev/null
mkfifo "$work/sim-out"
/usr/bin/korvo-sim >"$work/sim-out" 2>"$work/sim.log" &
sim_pid=$!
exec 3<"$work/sim-out"
if ! read -r -t 10 sim_port <&3; then
  echo "package.sh: the installed korvo-sim did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "package.sh: the installed korvo-sim runs on $sim_port"

if [ ! -x /usr/bin/korvo-cli ]; then
  echo "package.sh: the package did not install /usr/bin/korvo-cli" >&2
  exit 1
fi
/usr/bin/korvo-cli --help
KORVO_VIRTUAL_PORTS="$sim_port=Korvo simulated generator" /usr/bin/korvo-cli probe --port "$sim_port"
echo "package.sh: the installed korvo-cli answers --help and finds the simulated generator"
