#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test:
# the Linux build with its CTest suite, the Debian packages (built, checked,
# installed and started), then the Windows cross build of the libraries that
# do not use Qt with their device tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

# The Debian packages from the same build: lintian, then installed with apt and started.
scripts/package.sh --install

# The same Qt-free libraries, cross-compiled for Windows against the real Win32
# headers, and their device tests run under Wine on COM ports mapped to the
# simulated generator's pseudo-terminals.
cmake -S . -B build-mingw -DKORVO_NO_QT=ON -DKORVO_TESTS=OFF -DKORVO_WINE_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-mingw -j"$jobs"
echo "Windows cross build of the Qt-free libraries: ok"
scripts/test-wine.sh build build-mingw

# The wizard's capture of standard output and standard error, on Windows' C
# runtime: built as a GUI program and, where wine is installed, run.
x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -O1 -mwindows -static -Iruns \
  tests/app/StdioCaptureCheck.cpp runs/StdioCapture.cpp -o build-mingw/stdio-capture-check.exe
if command -v wine >/dev/null; then
  WINEDEBUG=-all timeout 300 wine build-mingw/stdio-capture-check.exe </dev/null >/dev/null 2>&1
  echo "Output capture on Windows (wine): ok"
else
  echo "Output capture on Windows: built; not run (no wine)"
fi
