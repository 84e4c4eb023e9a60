#!/usr/bin/env bash
# Installs what is missing, builds every preset (native, sanitize, win32,
# win64) and runs every test: natively, with the sanitizers and the fuzz
# target, and the Windows build under Wine. The win32 release is built and
# linked but not run: these machines cannot start 32-bit programs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev python3 \
  clang libclang-rt-14-dev g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine64

for preset in native sanitize win32 win64; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

ctest --preset native
ctest --preset sanitize

# A fresh Wine prefix, made once and kept alive by one server for all the
# Windows runs, then removed.
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/gputrace-wine.XXXXXX)
export WINEPREFIX
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
ctest --preset win64
