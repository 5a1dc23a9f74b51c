#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test:
# the Linux build with its CTest suite, the Debian packages (built, checked,
# installed and started), the Windows cross build (the program, and the
# device tests of the libraries that do not use Qt, run under Wine), the
# installer's branches, and the Windows program installed and driven under
# Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
begun=$(date +%s)
# Says how long the command has run when a stage ends.
stage() { echo "test.sh: [$(($(date +%s) - begun)) s] $*"; }
scripts/setup.sh --package
stage "set-up done"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
stage "Linux build done"
# Most tests wait on a simulated device rather than compute: six per core run
# at once (on two cores about a minute and a half). More make the machine
# late with answers that have short time-outs (stm32flash's, the generator's
# block answers). --test-load: CTest starts no more tests than the bound less
# the load average, so a machine swamped by other work gets no more; a bound
# of one per core would start next to none.
(cd build && ctest --output-on-failure -j"$((6 * jobs))" --test-load "$((6 * jobs))" --timeout 300)
stage "CTest suite done"

# The Debian packages from the same build: lintian, then installed with apt and started.
scripts/package.sh --install
stage "Debian packages done"

# The Qt cache's archives, lock and key, in temporary caches, and the
# placing of the program's DLLs, on stand-ins (seconds).
scripts/test-qt-cache.sh
scripts/test-windows-dlls.sh
stage "Qt cache and DLL placement tests done"

# The Windows program: Qt for Windows (taken from an archive in
# KORVO_QT_ARCHIVES or ../shared/qt-windows whose BUILDINFO fits the
# machine, or built into the cache when missing), the wizard and korvo-cli, the
# installer and the zip, cross-compiled against the real Win32 headers; in
# the same tree the device tests of the Qt-free libraries.
scripts/build-windows.sh --wine-tests build-windows
stage "Windows program built"

# The Qt-free libraries' device tests under Wine, on COM ports mapped to the
# simulated generator's pseudo-terminals and on network ports of ser2net.
scripts/test-wine.sh build build-windows/cmake

# The wizard's capture of standard output and standard error, on Windows' C
# runtime: built as a GUI program and run under Wine.
x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -O1 -mwindows -static -Iruns \
  tests/app/StdioCaptureCheck.cpp runs/StdioCapture.cpp -o build-windows/stdio-capture-check.exe
command -v wine >/dev/null || { echo "test.sh: wine is missing" >&2; exit 1; }
WINEPREFIX=$PWD/build-windows/cmake/wineprefix WINEDEBUG=-all timeout 300 wine build-windows/stdio-capture-check.exe \
  </dev/null >/dev/null 2>&1
echo "Output capture on Windows (wine): ok"
stage "Wine device tests done"

# The installer's branches, on a stand-in program, then the program as a
# user gets it: installed, run and uninstalled under Wine.
scripts/test-installer.sh
stage "installer tests done"
scripts/test-windows.sh build build-windows
stage "Windows program tests done: every step passed"
